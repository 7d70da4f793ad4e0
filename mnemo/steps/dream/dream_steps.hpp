#pragma once
// The nightly dream: extract durable knowledge units and topics from the days' changed notes,
// integrate each unit into the digest notes, write the day's interest topics, checkpoint what was
// consolidated in the file catalog; and proactive_step, which reads a day's topics back.
#include <string>

#include "mnemo/core/base_step.hpp"

namespace mnemo {

class ComponentRegistry;

class DreamExtractStep : public BaseStep {
 public:
  DreamExtractStep(const ComponentConfig& config, ApplicationContext* app_context);

 protected:
  void execute() override;

 private:
  std::string topic_session_id_;
  long long scan_days_;
  long long max_units_;
  long long context_size_;  // 0: the as_llm adapter's, else 72,000 tokens
};

class DreamIntegrateStep : public BaseStep {
 public:
  DreamIntegrateStep(const ComponentConfig& config, ApplicationContext* app_context);

 protected:
  void execute() override;
};

class DreamTopicsStep : public BaseStep {
 public:
  DreamTopicsStep(const ComponentConfig& config, ApplicationContext* app_context);

 protected:
  void execute() override;

 private:
  long long topic_count_;
  long long topic_diversity_days_;
};

class DreamFinishStep : public BaseStep {
 public:
  DreamFinishStep(const ComponentConfig& config, ApplicationContext* app_context);

 protected:
  void execute() override;

 private:
  bool persist_;
};

class ProactiveStep : public BaseStep {
 public:
  ProactiveStep(const ComponentConfig& config, ApplicationContext* app_context);

 protected:
  void execute() override;

 private:
  bool include_content_;
};

// The summary text of a finished dream.
std::string render_dream_summary(const nlohmann::json& state);

void register_builtin_dream_steps(ComponentRegistry& registry);

}  // namespace mnemo
