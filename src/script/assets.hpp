#pragma once
// The JavaScript sources compiled into the program: our set-up scripts and built-in modules
// (src/script/js/) and the pinned npm files scripts/setup.sh fetches and checks (luxon, buffer and
// its two dependencies). cmake/ScriptAssets.cmake generates the definitions.

#include <string_view>

namespace corvane::script::assets {

std::string_view lazy();
std::string_view shims();
std::string_view intl();
std::string_view dates();
std::string_view bindings();
std::string_view blob();
std::string_view console_module();
std::string_view url();
std::string_view abort_module();
std::string_view exceptions();
std::string_view streams();
std::string_view encoding();

std::string_view luxon();
std::string_view buffer();
std::string_view base64_js();
std::string_view ieee754();

}  // namespace corvane::script::assets
