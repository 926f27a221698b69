/*
 * Opens URIs and folders with the desktop's default handler through GIO; a folder's path first
 * becomes a file URI, then takes the same route. The fake launches nothing: under its mutex it
 * records requests in order, or returns the failure set on it.
 */
#include "platform/opener.h"

#include <gio/gio.h>

namespace platform {

namespace {

class GioOpener : public Opener {
 public:
  vq::Result<void, std::string> open_uri(const std::string& uri) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      // The message is copied because g_error_free releases it with the error.
      std::string text = error ? error->message : "the default handler could not be started";
      if (error) g_error_free(error);
      return vq::fail(text);
    }
    return {};
  }

  vq::Result<void, std::string> open_folder(const std::filesystem::path& folder) override {
    GError* error = nullptr;
    // GLib takes only absolute paths here; a relative one gives null and an error.
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
    if (!uri) {
      std::string text = error ? error->message : "not a folder path";
      if (error) g_error_free(error);
      return vq::fail(text);
    }
    auto r = open_uri(uri);
    g_free(uri);
    return r;
  }
};

}  // namespace

std::shared_ptr<Opener> system_opener() { return std::make_shared<GioOpener>(); }

vq::Result<void, std::string> FakeOpener::open_uri(const std::string& uri) {
  std::lock_guard l(mutex_);
  // A set failure persists until cleared with nullopt, and a failed request is not recorded.
  if (failure_) return vq::fail(*failure_);
  opened_.push_back(uri);
  return {};
}

vq::Result<void, std::string> FakeOpener::open_folder(const std::filesystem::path& folder) {
  std::lock_guard l(mutex_);
  if (failure_) return vq::fail(*failure_);
  // Recorded as the plain path, not a file URI.
  opened_.push_back(folder.string());
  return {};
}

std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard l(mutex_);
  return opened_;
}

void FakeOpener::set_failure(std::optional<std::string> failure) {
  std::lock_guard l(mutex_);
  failure_ = std::move(failure);
}

}  // namespace platform
