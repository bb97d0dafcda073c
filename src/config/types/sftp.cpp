/*
 * Holds the user documentation of the SFTP settings and attaches it to the Sftp record. The texts
 * describe behaviour but do not set it: a default named here is not applied by this table. The
 * record macro at the end joins the field list with these texts.
 */
#include "config/types/sftp.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kSftpDoc = "One SFTP operation against one server.";

// Each setting of SFTP_FIELDS has one row, under the name used in a document; a renamed or added
// setting needs its row changed too. The raw strings end only at `)md"`, so backquotes and
// quotation marks stand in them unescaped.
constexpr std::pair<std::string_view, std::string_view> kSftpFieldDocs[] = {
    {"host", "Host name or address of the SFTP server."},
    {"port", "Port. Default 22."},
    {"user", "User name to authenticate as."},
    {"password", R"md(Password. Use a secret reference (`a|secret::NAME|`) rather than a literal.)md"},
    {"private_key", R"md(Private key in PEM or OpenSSH form, preferred over a password. Use a secret
reference (`a|secret::NAME|`) rather than a literal.)md"},
    {"private_key_passphrase", "Passphrase of `private_key`, if it has one."},
    {"host_key", R"md(The server's host key fingerprint as `ssh-keygen -lf` prints it: `SHA256:` followed by
the unpadded Base64 of the 32-byte digest (43 characters), such as
`SHA256:q8Vd2uJm4vC1Fz0aYk3Gm5pN7rT9wX2bE6hL8sQ0jUo`. Required unless
`accept_any_host_key` is set. The security of SSH rests on this check: without it
anyone on the network path can answer the connection, take the credentials sent and
relay to the real server so nothing looks wrong.)md"},
    {"accept_any_host_key", R"md(Connect without verifying the server's identity. Default `false`. Only for a server
reached over a network trusted end to end: with it set, the credentials of this action
can be taken by a machine in the middle.)md"},
    {"timeout", R"md(How long to wait for the connection, and how long the session may sit idle, e.g.
`30s`. Default 30 seconds.)md"},
    {"operation", R"md(What to do: `list`, `get`, `put`, `delete`, `rename` or `mkdir`. `list` returns an
array of objects with `name`, `path`, `size`, `is_dir` and `modified`, where
`modified` is in seconds since the epoch, so the result feeds `only_new` and the date
operators without a second convention.)md"},
    {"path", "The remote path the operation applies to."},
    {"to", "Destination path, for `rename`."},
    {"content", "The bytes to write, for `put`."},
    {"encoding", R"md("text" (the default) or "base64". Base64 is for anything that is not UTF-8: a `get`
of a binary file as text is an error rather than mangled output.)md"},
};

}  // namespace

// Both constants have internal linkage, so this line has to stay in the same file, below them.
CORVANE_RECORD_INFO(Sftp, SFTP_FIELDS, .doc(kSftpDoc).docs(kSftpFieldDocs))

}  // namespace corvane::config
