#pragma once
// The page's files, as every shell that serves them finds them: the folder of
// index.html and nothing else. The window serves them under its own scheme, the
// browser shell over HTTP; each decodes its own kind of address and asks here
// which file, if any, that names, so both confine the page the same way.
#include <filesystem>
#include <optional>
#include <string_view>

namespace quox_app {

/// The regular file inside `root` that `path` names, or nothing. `path` is a
/// decoded path below the page folder ("js/app.js"; a leading "/" and empty
/// segments count for nothing, so "" and "/" name the folder itself). A folder
/// means its index.html. Refused: a segment "." or "..", a backslash or a NUL
/// anywhere, and any name that leads out of `root`, through a link as well
/// (links that stay inside are followed). The answer has no link left in it.
std::optional<std::filesystem::path> find_page_file(const std::filesystem::path& root, std::string_view path);

/// The Content-Type a page file is served with, by its extension;
/// "application/octet-stream" for any other.
const char* page_content_type(const std::filesystem::path& file);

}  // namespace quox_app
