#include "platform/linux/glib_support.h"

namespace halvenor::platform {

std::string valid_utf8(const std::string& text) {
  gchar* cleaned = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string result = cleaned;
  g_free(cleaned);
  return result;
}

std::string take_error(GError* error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr && *error->message != '\0'
                         ? error->message
                         : fallback;
  if (error != nullptr) {
    g_error_free(error);
  }
  return text;
}

}  // namespace halvenor::platform
