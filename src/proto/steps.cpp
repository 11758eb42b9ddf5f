/*
 * Turns the progress of a flash into step events for the sink. `current_` holds the step that is
 * running and `announced_` whether its active event went out; done and fail close the step by
 * clearing `current_`, and later calls to them do nothing until another step is entered.
 */
#include "proto/steps.hpp"

namespace proto {

namespace {

// Indexed by the enums' values, in declaration order.
constexpr const char* kStepNames[] = {"check", "reset", "wait",   "answer", "FlashBoot",
                                      "Code",  "Const", "Config", "finish"};
constexpr const char* kStepStateNames[] = {"active", "done", "skipped", "failed"};

template <std::size_t N>
const char* name_of(const char* const (&names)[N], std::size_t i) {
  // A value past the table gives an empty name instead of a read out of bounds.
  return i < N ? names[i] : "";
}

}  // namespace

const char* step_name(Step s) {
  return name_of(kStepNames, static_cast<std::size_t>(s));
}

const char* step_state_name(StepState s) {
  return name_of(kStepStateNames, static_cast<std::size_t>(s));
}

void StepFeed::send(Step s, StepState state, std::optional<std::string> detail, std::optional<StepWait> wait,
                    std::optional<FoundFile> found) {
  if (sink_) sink_->on_step(StepEvent{s, state, std::move(detail), std::move(wait), std::move(found)});
}

void StepFeed::enter(Step s) {
  // Entering the same step again keeps `announced_`, so a repeated start sends no second active
  // event.
  if (current_ == s) return;
  current_ = s;
  announced_ = false;
}

void StepFeed::start(Step s) {
  enter(s);
  if (announced_) return;
  announced_ = true;
  send(s, StepState::Active);
}

void StepFeed::done(std::optional<std::string> detail) {
  if (!current_) return;
  if (!announced_) send(*current_, StepState::Active);
  send(*current_, StepState::Done, std::move(detail));
  current_.reset();
}

void StepFeed::skip(Step s, std::optional<std::string> detail) {
  // Only the skipped step is closed; a different running step stays current.
  if (current_ == s) current_.reset();
  send(s, StepState::Skipped, std::move(detail));
}

void StepFeed::fail(const std::string& text, std::optional<FoundFile> found) {
  if (!current_) return;
  if (!announced_) send(*current_, StepState::Active);
  send(*current_, StepState::Failed, text, std::nullopt, std::move(found));
  current_.reset();
}

void StepFeed::waiting(const char* what, std::uint64_t ms) {
  // A wait before the step is announced stays silent, so it cannot show a step as active too
  // early.
  if (!current_ || !announced_) return;
  send(*current_, StepState::Active, std::nullopt, StepWait{what, ms});
}

void StepFeed::wait_over() {
  if (!current_ || !announced_) return;
  // An active event without a wait replaces the one that carried it.
  send(*current_, StepState::Active);
}

}  // namespace proto
