// The stream's listener thread: the only thread that calls the managed
// listener. It is attached to the runtime and turns the stream's queued
// events into calls of onStreamComplete, onStreamError and onDataRequest.
#pragma once

#include <jni.h>
#include <stdint.h>

#include "vibrator_writer/channel.h"

namespace korvane::hapticflow {

struct ListenerEvent {
  enum Kind : uint8_t { kComplete = 0, kError = 1, kDataRequest = 2 };
  Kind kind;
  int32_t code = 0;               // kError
  int64_t newest_written_ms = 0;  // kDataRequest
  int64_t position_ms = 0;        // kDataRequest
};

using ListenerSender = vibrator_writer::Sender<ListenerEvent>;
using ListenerReceiver = vibrator_writer::Receiver<ListenerEvent>;

// Starts the detached thread "HapticStreamListener" that owns `listener` (a
// global reference) and `events`. 0, or the error number when the thread
// could not be made (the caller still owns the reference then).
int spawn_listener_thread(JavaVM* vm, jobject listener, ListenerReceiver events);

}  // namespace korvane::hapticflow
