// For the store's own tests: a store step run the way a backend method runs
// it, inside a FailureScope on the instance's state, so that what the step
// recorded (cause, errno, step, account) is in state->last_failure after it,
// for the test to read instead of the log.
#pragma once

#include "kovpasswd_store.h"
#include "kovpasswd_store_failure.h"

namespace kovtest {

template <class Step>
auto as_a_call(struct kovpasswd_privates *state, Step &&step) {
  FailureScope scope(state);
  return step();
}

}  // namespace kovtest
