#pragma once
// What a command handler gets besides its arguments: the application's
// directories, its static configuration and a way to push events to the page.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace norva::shell {

struct AppConfig {
  std::string product_name = "NorvaAi";
  std::string version = "0.3.0";
  std::string identifier = "ai.tarvex.private.desktop";
  std::string description = "NorvaAI Advanced Local AI desktop — OpenAI proxy manager for frontier MoE";
  std::string window_title = "NorvaAI Quorvane";
  int window_width = 1180;
  int window_height = 780;
};

using EventSink = std::function<void(const std::string& event, const Json& payload)>;

class AppHandle {
 public:
  AppHandle(AppConfig config, std::optional<std::filesystem::path> data_dir,
            std::optional<std::filesystem::path> resource_dir)
      : config_(std::move(config)), data_dir_(std::move(data_dir)), resource_dir_(std::move(resource_dir)) {}

  const AppConfig& config() const { return config_; }
  const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }
  const std::optional<std::filesystem::path>& resource_dir() const { return resource_dir_; }

  // The front end decides where events go (the window, the serve stream, the terminal).
  void set_event_sink(EventSink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
  }
  void emit(const std::string& event, const Json& payload) const {
    EventSink sink;
    {
      std::lock_guard lock(mutex_);
      sink = sink_;
    }
    if (sink) sink(event, payload);
  }

 private:
  AppConfig config_;
  std::optional<std::filesystem::path> data_dir_;
  std::optional<std::filesystem::path> resource_dir_;
  mutable std::mutex mutex_;
  EventSink sink_;
};

}  // namespace norva::shell
