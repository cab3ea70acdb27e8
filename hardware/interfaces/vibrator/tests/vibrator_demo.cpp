// A tour of the vibrator bindings: a manager served by another (loopback)
// process, found by name, and the same manager in this process.
#include <cstdio>

#include <korvane/binder_test.h>

#include "fake_vibrator.h"

using namespace vibrator_fakes;  // NOLINT: demo
using binder_safe::SpIBinder;

namespace {

// Prints a walk through the vibrator bindings. main registers a FakeManager while a second
// loopback process is entered, looks it up by name, asks each vibrator for a few values and prints
// what the journal recorded. It then registers a manager in its own process and repeats one call
// to show the difference. The lookup gives null when the binder found does not bind as a vibrator
// manager.
std::shared_ptr<vib::IVibratorManager> find_manager() {
  SpIBinder binder = SpIBinder::adopt(KServiceManager_checkService(kServiceName));
  auto bound = vib::IVibratorManager::try_from(binder);
  return bound.ok() ? *bound : nullptr;
}

void show_stream_spec(const char* where, vib::IVibratorManager& manager) {
  vib::HapticOutputStreamSpec spec;
  Status status = manager.getHapticOutputStreamSpec(&spec);
  printf("%s: getHapticOutputStreamSpec -> %s", where, status.description().c_str());
  // The duration is printed just for a successful call, as spec holds no answer otherwise. The
  // proxy refuses this method, while the local manager answers 20.
  if (status.is_ok()) printf(", packetDataDurationMillis %d", spec.packetDataDurationMillis);
  printf("\n");
}

}  // namespace

int main() {
  Journal journal;
  const KBinderProcess service = KBinderTest_newProcess();
  KBinderTest_enterProcess(service);
  auto served = vib::BnVibratorManager::make(std::make_shared<FakeManager>(&journal));
  KServiceManager_addService(served->as_binder().get(), kServiceName);
  // Leaving the service's process before the lookup is what makes the manager found below a proxy
  // and not the local object.
  KBinderTest_enterProcess(0);

  std::shared_ptr<vib::IVibratorManager> manager = find_manager();
  std::vector<int32_t> ids;
  manager->getVibratorIds(&ids);
  printf("found %s with vibrators", kServiceName);
  for (int32_t id : ids) printf(" %d", id);
  printf("\n");
  for (int32_t id : ids) {
    std::shared_ptr<vib::IVibrator> vibrator;
    manager->getVibrator(id, &vibrator);
    int32_t caps = 0;
    float resonance = 0;
    std::vector<vib::CompositePrimitive> primitives;
    vibrator->getCapabilities(&caps);
    vibrator->getResonantFrequency(&resonance);
    vibrator->getSupportedPrimitives(&primitives);
    printf("vibrator %d: capabilities %d, resonance %.1f Hz, primitives", id, caps, resonance);
    for (auto p : primitives) printf(" %s", vib::to_string(p).c_str());
    printf("\n");
  }
  std::shared_ptr<vib::IVibrator> first;
  manager->getVibrator(ids[0], &first);
  int32_t played = 0;
  first->perform(static_cast<int32_t>(vib::Effect::HEAVY_CLICK), 2, nullptr, &played);
  // The getters called so far leave no entry, so this prints the perform call alone, prefixed with
  // 3.
  for (const std::string& line : journal.take()) printf("service saw: %s\n", line.c_str());
  std::shared_ptr<vib::IVibrator> missing;
  printf("getVibrator(5) -> %s\n", manager->getVibrator(5, &missing).description().c_str());
  int32_t version = 0;
  std::string hash;
  manager->getInterfaceVersion(&version);
  manager->getInterfaceHash(&hash);
  printf("interface version %d, hash %s\n", version, hash.c_str());

  show_stream_spec("manager of another process", *manager);
  // Clears the registration, so the lookup below finds the manager of this process.
  KServiceManagerTest_reset();
  auto local = vib::BnVibratorManager::make(std::make_shared<FakeManager>(&journal));
  KServiceManager_addService(local->as_binder().get(), kServiceName);
  show_stream_spec("manager of this process", *find_manager());
  return 0;
}
