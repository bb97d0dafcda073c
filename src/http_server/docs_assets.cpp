/*
 * Serves the API documentation: one fixed HTML page, and static assets found by name in a table
 * sorted by name. A lookup normalises the name's separators, then searches the table by halves.
 * Both functions hand out views instead of copies, and an unknown name gives an empty optional,
 * which leaves the answer to the caller.
 */
#include "http_server/docs_assets.hpp"

#include <algorithm>
#include <string>

namespace corvane::http_server {
namespace {

// The style rules hide every image in the top bar except .cx-logo, so the class set on the
// inserted logo is what keeps it visible. The "docs.json" address is relative, so a page at /docs
// loads /docs.json, while the stylesheet and scripts are always taken from the root.
constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<title>API Documentation</title>
<link rel="stylesheet" href="/swagger-ui.css">
<style>
.swagger-ui .topbar-wrapper img:not(.cx-logo),.swagger-ui .topbar-wrapper svg{display:none !important}
.cx-logo{height:32px}
.swagger-ui .renderedMarkdown code,.swagger-ui .opblock-description-wrapper code,.swagger-ui .opblock-external-docs-wrapper code,.swagger-ui .model-box code,.swagger-ui code{color:#2474d4 !important;background:rgba(36,116,212,0.08) !important}
.swagger-ui .renderedMarkdown strong,.swagger-ui .renderedMarkdown b{color:inherit}
.swagger-ui a{color:#2474d4}
.swagger-ui .btn.authorize,.swagger-ui .btn.authorize:hover{border-color:#2474d4;color:#2474d4}
.swagger-ui .btn.authorize svg{fill:#2474d4}
</style>
</head>
<body>
<div id="swagger-ui"></div>
<script src="/swagger-ui-bundle.js" charset="UTF-8"></script>
<script src="/swagger-ui-standalone-preset.js" charset="UTF-8"></script>
<script>
window.onload = function () {
  window.ui = SwaggerUIBundle({
    url: "docs.json",
    dom_id: "#swagger-ui",
    deepLinking: true,
    validatorUrl: null,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout",
    onComplete: function () {
      var bar = document.querySelector(".swagger-ui .topbar-wrapper");
      if (!bar) return;
      var logo = document.createElement("img");
      logo.className = "cx-logo";
      logo.alt = "Corvane";
      logo.src = "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='132' height='32'%3E%3Crect width='32' height='32' rx='7' fill='%232474d4'/%3E%3Cpath d='M22 11a8 8 0 1 0 0 10' fill='none' stroke='%23fff' stroke-width='3.5' stroke-linecap='round'/%3E%3Ctext x='40' y='22' font-family='sans-serif' font-size='17' font-weight='600' fill='%23fff'%3ECorvane%3C/text%3E%3C/svg%3E";
      bar.insertBefore(logo, bar.firstChild);
    }
  });
};
</script>
</body>
</html>)html";

}  // namespace

std::optional<std::string_view> serve_docs_asset(std::string_view name) {
  // A copy, because the view's characters cannot be changed; the result never points into it.
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto table = docs_asset_table();
  // The search holds only while the table is in ascending byte order of names written with forward
  // slashes; an entry out of order could be missed.
  auto found = std::lower_bound(table.begin(), table.end(), std::string_view(key),
                                [](const DocsAsset& asset, std::string_view wanted) {
                                  return asset.name < wanted;
                                });
  // lower_bound gives the first name not less than the key, which need not be equal: "b.css"
  // between "a.js" and "c.js" lands on "c.js" and is refused. The end is tested first, as it must
  // not be dereferenced.
  if (found == table.end() || found->name != key) return std::nullopt;
  return found->bytes;
}

std::string_view docs_page_html() { return kPage; }

}  // namespace corvane::http_server
