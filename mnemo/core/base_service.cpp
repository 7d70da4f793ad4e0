/*
 * Reads the HTTP service's host and port settings, falling back to MNEMO_DEFAULT_HOST and
 * MNEMO_DEFAULT_PORT, and describe formats them as a URL for the banner.
 */
#include "mnemo/core/base_service.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace mnemo {

BaseService::BaseService(const ComponentConfig& config, ApplicationContext* app_context, std::string class_name)
    : BaseComponent(config, app_context, std::move(class_name)) {}

HttpService::HttpService(const ComponentConfig& config, ApplicationContext* app_context)
    : BaseService(config, app_context, "HttpService") {
  host_ = take_string("host", MNEMO_DEFAULT_HOST);
  port_ = static_cast<int>(take_int("port", MNEMO_DEFAULT_PORT));
}

int HttpService::run_app(Application&) {
  logger().error("the HTTP service is not in this build");
  std::fprintf(stderr, "mnemo: the HTTP service is not in this build\n");
  return 1;
}

std::string HttpService::describe() const {
  return fmt::format("http://{}:{}", host_, port_);
}

}  // namespace mnemo
