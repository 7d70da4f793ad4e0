#pragma once
// The service endpoint that exposes an application's jobs (HTTP or MCP).
#include <string>

#include "mnemo/core/base_component.hpp"

namespace mnemo {

class Application;

class BaseService : public BaseComponent {
 public:
  static constexpr ComponentEnum component_type = ComponentEnum::service;
  BaseService(const ComponentConfig& config, ApplicationContext* app_context, std::string class_name);
  ComponentEnum type() const override { return component_type; }

  // Serves `app` until it stops; the exit status of the stand-alone program.
  virtual int run_app(Application& app) = 0;
  // Where the service listens, for the banner ("http://127.0.0.1:2333").
  virtual std::string describe() const = 0;
};

// The HTTP service settings (`host`, `port`); serving is not in this build.
class HttpService : public BaseService {
 public:
  HttpService(const ComponentConfig& config, ApplicationContext* app_context);
  int run_app(Application& app) override;
  std::string describe() const override;
  const std::string& host() const { return host_; }
  int port() const { return port_; }

 private:
  std::string host_;
  int port_;
};

}  // namespace mnemo
