/*
 * Bytes the port sends go into a full log, which Count searches, and into a pending tail, whose
 * end is compared with the rules. A match empties the tail and queues the reply on the same port.
 */
#include "tests/support/far_end.h"

namespace siro::test {

ScriptedFarEnd::ScriptedFarEnd(int32_t port) : port_(port) {
  SiroloFarEnd far_end{&Received, &ControlLines, nullptr};
  SiroloSimSetFarEnd(port, &far_end, this);
}

ScriptedFarEnd::~ScriptedFarEnd() { SiroloSimSetFarEnd(port_, nullptr, nullptr); }

void ScriptedFarEnd::On(const std::string& request, const std::string& reply, int64_t delay_us,
                        int times) {
  rules_.push_back(Rule{request, reply, delay_us, times});
}

int ScriptedFarEnd::Count(const std::string& needle) const {
  int n = 0;
  // Resuming one byte on counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = received_.find(needle); at != std::string::npos;
       at = received_.find(needle, at + 1))
    ++n;
  return n;
}

void ScriptedFarEnd::Received(void* context, int32_t port, const uint8_t* data, int32_t count) {
  auto* self = static_cast<ScriptedFarEnd*>(context);
  std::string bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
  self->received_ += bytes;
  self->pending_ += bytes;
  for (Rule& rule : self->rules_) {
    if (rule.times == 0 || self->pending_.size() < rule.request.size()) continue;
    // Checked once per delivery and only at the tail's end: a request may arrive in pieces, but is
    // not matched when more bytes follow it in the same delivery.
    if (self->pending_.compare(self->pending_.size() - rule.request.size(), rule.request.size(),
                               rule.request) != 0)
      continue;
    if (rule.times > 0) --rule.times;
    self->pending_.clear();
    // An empty reply still uses up the request and one of the rule's times.
    if (!rule.reply.empty())
      SiroloSimSend(port, rule.reply.data(), static_cast<int32_t>(rule.reply.size()),
                    rule.delay_us);
    return;
  }
}

void ScriptedFarEnd::ControlLines(void* context, int32_t, int32_t lines) {
  static_cast<ScriptedFarEnd*>(context)->line_changes_.push_back(lines);
}

}  // namespace siro::test
