#pragma once

// The parent's web page: plain HTML, CSS and a little JavaScript, built into the executable from
// server/web/, so that nothing is fetched from anywhere else.

#include <string_view>
#include <vector>

namespace halvenor::server {

struct WebAsset {
  const char* path;  // "/", "/app.js", "/app.css"
  std::string_view content;
  const char* content_type;
};

const std::vector<WebAsset>& web_assets();

}  // namespace halvenor::server
