// Natives of com.korvane.server.vibrator.TestSupport for the JVM suite: the
// producer's ring memory, the service manager, the fake vibrator manager
// (in this process, or behind the loopback transport), its scripts and
// what it received, and a capture of the platform log.
#include <jni.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <korvane/binder_manager.h>
#include <korvane/binder_test.h>
#include <log/log_test.h>

#include "cutils/kshmem.h"
#include "vibrator_writer/testing/fake_vibrator_manager.h"

// Gives each native C linkage, default visibility and the name JNI looks up for a method of
// TestSupport: SUPPORT(jint, packets) defines
// Java_com_korvane_server_vibrator_TestSupport_packets. A mangled or hidden symbol would not be
// found when Java makes the call.
#define SUPPORT(ret, name) \
  extern "C" __attribute__((visibility("default"))) ret Java_com_korvane_server_vibrator_TestSupport_##name

namespace {

using korvane::vibrator_writer::CommandTag;
using korvane::vibrator_writer::testing::FakeManagerOptions;
using korvane::vibrator_writer::testing::FakeVibratorManager;
using korvane::vibrator_writer::testing::kManagerServiceName;
using korvane::vibrator_writer::testing::ReplyScript;
namespace vib = ::ifgen::korvane::hardware::vibrator;

// Taken around uses of both globals below: captureLog and logLines hold it for g_capture too.
std::mutex g_mu;
std::shared_ptr<FakeVibratorManager> g_manager;  // guarded by g_mu
std::unique_ptr<korvane::logtest::LogCapture> g_capture;

// Returns a copy of the pointer, so the caller talks to the fake with the lock released, and the
// fake stays alive even if resetServices drops g_manager meanwhile. Null until startManager has
// run, and again after resetServices.
std::shared_ptr<FakeVibratorManager> Manager() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_manager;
}

// Builds a Java String[] of the same length and order as `values`; an empty vector gives an empty
// array, not null.
jobjectArray Strings(JNIEnv* env, const std::vector<std::string>& values) {
  jclass string_class = env->FindClass("java/lang/String");
  jobjectArray out = env->NewObjectArray(static_cast<jsize>(values.size()), string_class, nullptr);
  for (size_t i = 0; i < values.size(); ++i) {
    jstring s = env->NewStringUTF(values[i].c_str());
    env->SetObjectArrayElement(out, static_cast<jsize>(i), s);
    // Dropped on each turn, so the number of live local references does not grow with the length
    // of the list.
    env->DeleteLocalRef(s);
  }
  return out;
}

}  // namespace

// The descriptor goes to Java as a bare int that nothing here owns or closes; closeFd is the
// matching release.
SUPPORT(jint, createRing)(JNIEnv*, jclass, jint size) {
  return kshmem_create_region("haptic-ring", static_cast<size_t>(size));
}

SUPPORT(void, closeFd)(JNIEnv*, jclass, jint fd) { close(fd); }

// Clears the service manager and this file's hold on the fake. A running log capture is left as it
// is.
SUPPORT(void, resetServices)(JNIEnv*, jclass) {
  KServiceManagerTest_reset();
  std::lock_guard<std::mutex> lock(g_mu);
  g_manager.reset();
}

// Declares the name without adding a service under it, unlike startManager, which does both.
SUPPORT(void, declareManager)(JNIEnv*, jclass) { KServiceManager_declareService(kManagerServiceName); }

// Publishes a fake in this process and keeps it in g_manager, which is what script, commands,
// packets, controlCloses and sendError act on. A second call replaces that pointer, so they then
// address the newer fake.
SUPPORT(void, startManager)(JNIEnv*, jclass, jint packet_ms, jboolean error_in_open,
                      jboolean close_in_open) {
  FakeManagerOptions options;
  options.packet_ms = packet_ms;
  options.error_in_open = error_in_open;
  options.close_in_open = close_in_open;
  options.service.play_packets = true;
  auto manager = std::make_shared<FakeVibratorManager>(options);
  std::shared_ptr<vib::IVibratorManager> local = vib::BnVibratorManager::make(manager);
  KServiceManager_declareService(kManagerServiceName);
  KServiceManager_addService(local->as_binder().get(), kManagerServiceName);
  std::lock_guard<std::mutex> lock(g_mu);
  g_manager = manager;
}

// The same manager served by another (loopback) process: its stream
// methods are then out of reach.
SUPPORT(void, startRemoteManager)(JNIEnv*, jclass) {
  const KBinderProcess service = KBinderTest_newProcess();
  // The fake and its binder are made and added while the service process is current. The call
  // returns the process that was current before, and the last line needs it to switch back;
  // otherwise the suite would go on running as the service. g_manager is not set here, so script
  // and the counters do not reach this fake.
  const KBinderProcess me = KBinderTest_enterProcess(service);
  auto manager = std::make_shared<FakeVibratorManager>(FakeManagerOptions{});
  std::shared_ptr<vib::IVibratorManager> local = vib::BnVibratorManager::make(manager);
  KServiceManager_declareService(kManagerServiceName);
  KServiceManager_addService(local->as_binder().get(), kManagerServiceName);
  KBinderTest_enterProcess(me);
}

SUPPORT(void, script)(JNIEnv*, jclass, jint command, jint reply_tag, jint status, jint state,
                jboolean withhold_reply, jboolean withhold_callback, jboolean error_after_reply,
                jint occurrence) {
  ReplyScript script;
  script.tag = reply_tag;
  script.status = status;
  // A state of 0 from Java means "not given" and keeps the default of ReplyScript.
  if (state != 0) script.state = state;
  script.withhold_reply = withhold_reply;
  script.withhold_callback = withhold_callback;
  script.error_after_reply = error_after_reply;
  // With no manager the script is dropped silently, so startManager has to come first.
  if (auto manager = Manager()) manager->Script(static_cast<CommandTag>(command), script, occurrence);
}

SUPPORT(jobjectArray, commands)(JNIEnv* env, jclass) {
  std::vector<std::string> commands;
  if (auto manager = Manager()) {
    // Both the manager and its latest service may be missing; either way Java gets an empty array.
    if (auto service = manager->latest()) commands = service->Commands();
  }
  return Strings(env, commands);
}

SUPPORT(jint, packets)(JNIEnv*, jclass) {
  auto manager = Manager();
  // A result of 0 can mean no manager, no service yet, or a service that has received no packets.
  auto service = manager ? manager->latest() : nullptr;
  return service ? static_cast<jint>(service->Packets().size()) : 0;
}

SUPPORT(jint, controlCloses)(JNIEnv*, jclass) {
  auto manager = Manager();
  auto service = manager ? manager->latest() : nullptr;
  return service ? service->control_closes() : 0;
}

SUPPORT(void, sendError)(JNIEnv*, jclass) {
  auto manager = Manager();
  if (auto service = manager ? manager->latest() : nullptr) service->SendError();
}

SUPPORT(void, captureLog)(JNIEnv*, jclass, jboolean on) {
  std::lock_guard<std::mutex> lock(g_mu);
  // The old capture is destroyed before a new one is built. With the assignment alone, the new one
  // would be constructed while the old still existed.
  g_capture.reset();
  if (on) g_capture = std::make_unique<korvane::logtest::LogCapture>();
}

SUPPORT(jobjectArray, logLines)(JNIEnv* env, jclass) {
  std::vector<std::string> lines;
  {
    // Held just for the copy of the messages; the JNI work in Strings runs after the lock is
    // released.
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_capture) lines = g_capture->messages();
  }
  return Strings(env, lines);
}

SUPPORT(void, nothing)(JNIEnv*, jclass, jlong, jlong) {}
