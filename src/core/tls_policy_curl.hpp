#pragma once
// The process's TLS policy on a libcurl transfer, for the server and for an HTTPS proxy alike.
// libcurl sets a cipher list of its own on every context it makes, over OpenSSL's default, so
// each transfer names the policy. Only for the libraries that link libcurl.

#include <curl/curl.h>

#include "core/tls_policy.hpp"

namespace corvane::tls {

inline void apply_to_transfer(CURL* easy) {
  constexpr long versions =
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, versions);
  curl_easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST, kTls12Suites);
  curl_easy_setopt(easy, CURLOPT_TLS13_CIPHERS, kTls13Suites);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, versions);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_CIPHER_LIST, kTls12Suites);
  curl_easy_setopt(easy, CURLOPT_PROXY_TLS13_CIPHERS, kTls13Suites);
  // There is no proxy form of the groups: an HTTPS proxy's handshake keeps the process default.
  curl_easy_setopt(easy, CURLOPT_SSL_EC_CURVES, kGroups);
}

}  // namespace corvane::tls
