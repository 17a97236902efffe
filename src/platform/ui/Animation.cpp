#include "platform/ui/Animation.h"

#include <algorithm>

#include "platform/ui/View.h"

namespace portico::platform {
namespace {

// The blocks open now, innermost last: animation blocks are opened and committed by class
// methods, so they are the process's, as its one main thread's. Main thread only.
std::vector<std::shared_ptr<ViewAnimation>>& openBlocks() {
  static std::vector<std::shared_ptr<ViewAnimation>> blocks;
  return blocks;
}

}  // namespace

void ViewAnimation::animate(RunLoop& loop, double duration, const std::function<void()>& animations,
                            std::function<void(bool finished)> completion, double delay) {
  auto block = std::make_shared<ViewAnimation>();
  block->duration_ = duration;
  block->delay_ = delay;
  block->completion_ = std::move(completion);
  openBlocks().push_back(block);
  try {
    if (animations) animations();
  } catch (...) {
    openBlocks().erase(std::find(openBlocks().begin(), openBlocks().end(), block));
    throw;
  }
  openBlocks().erase(std::find(openBlocks().begin(), openBlocks().end(), block));
  block->start(loop);
}

void ViewAnimation::beginAnimations(std::string name) {
  auto block = std::make_shared<ViewAnimation>();
  block->name_ = std::move(name);
  openBlocks().push_back(std::move(block));
}

void ViewAnimation::setAnimationDuration(double seconds) {
  if (!openBlocks().empty()) openBlocks().back()->duration_ = seconds;
}

void ViewAnimation::setAnimationDelay(double seconds) {
  if (!openBlocks().empty()) openBlocks().back()->delay_ = seconds;
}

void ViewAnimation::setAnimationDidStop(
    std::function<void(const std::string& name, bool finished)> fn) {
  if (!openBlocks().empty()) openBlocks().back()->didStop_ = std::move(fn);
}

void ViewAnimation::commitAnimations(RunLoop& loop) {
  if (openBlocks().empty()) return;
  std::shared_ptr<ViewAnimation> block = openBlocks().back();
  openBlocks().pop_back();
  block->start(loop);
}

bool ViewAnimation::isInsideAnimationBlock() { return !openBlocks().empty(); }

void ViewAnimation::recordChange(View& view) {
  if (openBlocks().empty()) return;
  auto& views = openBlocks().back()->views_;
  for (const auto& weak : views) {
    if (weak.lock().get() == &view) return;
  }
  views.push_back(view.weak_from_this());
}

std::vector<std::shared_ptr<View>> ViewAnimation::views() const {
  std::vector<std::shared_ptr<View>> out;
  for (const auto& weak : views_) {
    if (auto view = weak.lock()) out.push_back(std::move(view));
  }
  return out;
}

void ViewAnimation::start(RunLoop& loop) {
  startedAt_ = loop.now();
  running_ = true;
  std::shared_ptr<ViewAnimation> self = shared_from_this();
  // Earlier animations of the views this one moves are interrupted.
  for (const auto& view : views()) {
    for (const auto& earlier : std::vector<std::shared_ptr<ViewAnimation>>(view->animations_)) {
      if (earlier != self && earlier->running_) earlier->end(false, loop, true);
    }
    view->animations_.push_back(self);
  }
  // The timer holds the animation until it fires (or the loop goes), so that the completion runs
  // even when nobody else keeps the views.
  timer_ = loop.postDelayed(seconds(std::max(0.0, delay_) + std::max(0.0, duration_)),
                            [self, &loop] { self->end(true, loop, false); });
}

void ViewAnimation::end(bool finished, RunLoop& loop, bool later) {
  if (!running_) return;
  running_ = false;
  std::shared_ptr<ViewAnimation> self = shared_from_this();
  for (const auto& view : views()) {
    auto& list = view->animations_;
    list.erase(std::remove(list.begin(), list.end(), self), list.end());
  }
  auto report = [self, finished] {
    if (self->completion_) {
      auto completion = std::move(self->completion_);
      completion(finished);
    }
    if (self->didStop_) {
      auto didStop = std::move(self->didStop_);
      didStop(self->name_, finished);
    }
  };
  if (later) {
    loop.post(report);
  } else {
    report();
  }
  // Safe inside the timer's own callback: a running timer's function was moved out of it.
  timer_.reset();
}

void ViewAnimation::cancelAnimations(View& view, RunLoop& loop) {
  for (const auto& running : std::vector<std::shared_ptr<ViewAnimation>>(view.animations_)) {
    running->end(false, loop, true);
  }
}

}  // namespace portico::platform
