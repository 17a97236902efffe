#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runloop/RunLoop.h"

namespace portico::platform {

class View;

// View animations on the run loop's clock (virtual in tests). The changes made to views inside an
// animation block apply to the model at once, as the platform's did; the animation records which
// views it moves, for how long, and ends after its duration on `loop`'s clock, telling its
// completion (or its did-stop handler) whether it finished. Renderers draw the model, so on
// screen a change appears at its end state.
//
// A block that changes a view on which an earlier animation still runs interrupts that animation:
// its completion runs, on the next loop turn, with finished false, and it ends there.
//
// Blocks come in two forms: animate() with the changes as a function, and the named form
// beginAnimations() … commitAnimations() around the changes, whose did-stop handler hears the
// block's name. Main thread only.
class ViewAnimation : public std::enable_shared_from_this<ViewAnimation> {
 public:
  // The platform's default duration of a block, in seconds.
  static constexpr double kDefaultDuration = 0.2;

  // Runs `animations` as one block of `duration` seconds (after `delay` seconds); `completion`
  // (may be empty) runs once when it ends, with finished true after its full duration. A block
  // that changes no view ends, finished, on a later loop turn.
  static void animate(RunLoop& loop, double duration, const std::function<void()>& animations,
                      std::function<void(bool finished)> completion = {}, double delay = 0);

  // Opens a named block: the view changes until commitAnimations() belong to it. Blocks nest; an
  // inner block's settings are its own.
  static void beginAnimations(std::string name);
  // Settings of the innermost open block (ignored without one).
  static void setAnimationDuration(double seconds);
  static void setAnimationDelay(double seconds);
  static void setAnimationDidStop(std::function<void(const std::string& name, bool finished)> fn);
  // Closes the innermost block and starts its animation on `loop`; nothing without an open block.
  static void commitAnimations(RunLoop& loop);
  // True while a block is open.
  static bool isInsideAnimationBlock();

  // Stops the animations running on `view` now: their completions run, on the next loop turn,
  // with finished false.
  static void cancelAnimations(View& view, RunLoop& loop);

  const std::string& name() const { return name_; }
  double duration() const { return duration_; }
  double delay() const { return delay_; }
  // When the animation started (the loop's clock).
  TimePoint startedAt() const { return startedAt_; }
  // The views it moves (those still alive).
  std::vector<std::shared_ptr<View>> views() const;
  bool isRunning() const { return running_; }

  ViewAnimation(const ViewAnimation&) = delete;
  ViewAnimation& operator=(const ViewAnimation&) = delete;

  // Called by View::didChange(): records `view` in the innermost open block.
  static void recordChange(View& view);

  ViewAnimation() = default;

 private:
  void start(RunLoop& loop);
  void end(bool finished, RunLoop& loop, bool later);

  std::string name_;
  double duration_ = kDefaultDuration;
  double delay_ = 0;
  TimePoint startedAt_{};
  std::vector<std::weak_ptr<View>> views_;
  std::function<void(bool)> completion_;
  std::function<void(const std::string&, bool)> didStop_;
  std::unique_ptr<Timer> timer_;
  bool running_ = false;
};

}  // namespace portico::platform
