#pragma once

namespace corvane {

// A yes/no check whose answer the caller needs only after some work of its
// own. The check is offered to one helper thread, shared by the process and
// started on first use, and runs there beside the caller's work. Asking for
// the verdict waits for a check the helper has started; a check it has not
// picked up (it is busy with another caller's, or slow to wake) is taken back
// and run on the caller. So, unless the helper loses its core in the middle of
// a check, a verdict never costs more than running the check where it is
// asked for, plus one hand-off.
//
// Whatever the check reads must outlive this object: the destructor returns
// only once the helper is done with it. The caller must not hold, while it
// asks for the verdict or destroys this object, any lock the check takes. A
// check that throws on the helper counts as false; on the caller, its
// exception reaches the caller.
class OverlappedCheck {
 public:
  using Fn = bool (*)(const void* context);

  // Offers fn(context) to the helper and returns at once. A helper that
  // sleeps is woken only when `worth_a_wakeup` or when checks have been
  // arriving often (see kStayAwake); otherwise the check runs on the caller.
  OverlappedCheck(Fn fn, const void* context, bool worth_a_wakeup);
  ~OverlappedCheck();
  OverlappedCheck(const OverlappedCheck&) = delete;
  OverlappedCheck& operator=(const OverlappedCheck&) = delete;

  // fn(context), computed by the helper or, failing that, here.
  bool verdict();

  // Whether the helper was handed the check: if not, nothing overlaps and
  // verdict() runs the check on the caller.
  bool offered() const { return offered_; }

  // Whether the helper ran the check (meaningful after verdict()); for tests.
  bool ran_on_helper() const { return state_ == State::kDone; }

  enum class State { kLocal, kOffered, kRunning, kDone };

 private:
  friend struct OverlapHelper;

  // Waits for a running check or takes back one still in the slot.
  void recall();

  Fn fn_;
  const void* context_;
  bool offered_ = false;         // the helper was handed the check
  State state_ = State::kLocal;  // guarded by the helper's mutex once offered
  bool result_ = false;
  bool settled_ = false;         // result_ is the verdict
};

}  // namespace corvane
