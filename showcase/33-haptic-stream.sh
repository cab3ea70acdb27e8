#!/usr/bin/env bash
# The haptic stream end to end, started in the JVM: a managed stream writes a
# short effect into the shared-memory ring, opens a session with the fake
# vibrator service of the same process, plays it to the end, and the service
# reports the commands and packets it received.
set -euo pipefail
classes="$BUILD/frameworks/native/services/hapticflow/tests/classes"
libdir="$BUILD/frameworks/native/services/hapticflow/tests"
if [ ! -d "$classes" ]; then
  echo "the JVM suite was not built (no JDK)"; exit 0
fi
java -Xcheck:jni -Dhapticflow.library=hapticflow_jvmhost -Djava.library.path="$libdir" \
  -cp "$classes" com.korvane.server.vibrator.HapticFlowTests showcase
