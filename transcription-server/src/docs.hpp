// The API's own description: Markdown for agents (GET /skill) and an HTML page (GET /docs).
#pragma once

#include <string>

namespace zrd {

std::string skill_markdown(const std::string& base_url);
std::string docs_html(const std::string& base_url);

}  // namespace zrd
