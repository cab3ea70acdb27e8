// Two processes talk through fast message queues: the parent streams
// sequence-stamped messages to a child over one queue, the child checks and
// sums them and answers over a second queue.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "fmq/ErasedMessageQueue.h"
#include "queue_builder.h"

namespace {

// Packing keeps `sequence` right after `tag`: 4 + 8 + 24 = 36 bytes, where natural alignment would
// give 40. With no padding, a checksum over the whole struct covers only bytes that were set.
struct Message {  // 36 bytes, like the haptic stream's commands
  uint32_t tag;
  uint64_t sequence;
  uint8_t body[24];
} __attribute__((packed));
static_assert(sizeof(Message) == 36);

struct Summary {
  uint64_t count;
  uint64_t checksum;
  // 1 until a message arrives out of sequence, then 0 for good.
  uint32_t inOrder;
  uint32_t pad[4];
} __attribute__((packed));
static_assert(sizeof(Summary) == 36);

constexpr uint64_t kMessages = 200'000;
constexpr size_t kCapacity = 64;
// Not a divisor of the 64-element ring, so batches cross its end: the third covers elements 48 to
// 71, 16 before the end and 8 after it.
constexpr size_t kBatch = 24;
constexpr int64_t kTimeout = 2'000'000'000;

Message MakeMessage(uint64_t sequence) {
  Message m{1, sequence, {}};
  // Each byte keeps only the low 8 bits: for sequence 40, body[0] is 280 - 256 = 24.
  for (size_t i = 0; i < sizeof(m.body); ++i) m.body[i] = static_cast<uint8_t>(sequence * 7 + i);
  return m;
}

// Takes the running hash and returns the new one, so calls chain over many messages. The result
// depends on byte order, so both sides must hash the same messages in the same sequence.
uint64_t Fnv1a(uint64_t hash, const void* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    hash = (hash ^ static_cast<const uint8_t*>(data)[i]) * 0x100000001b3ull;
  }
  return hash;
}
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;

// Never returns. The exit code tells the parent what happened: 0 for a delivered summary, 2 for a
// failed read, 3 for a failed reply.
[[noreturn]] void Child(const MQDescriptor& requests, const MQDescriptor& replies) {
  // A pending alarm is not inherited through fork, so each process sets its own limit against
  // hanging.
  alarm(30);
  ErasedMessageQueue in(requests, false, sizeof(Message));
  ErasedMessageQueue out(replies, false, sizeof(Summary));
  std::vector<Message> batch(kBatch);
  Summary summary{0, kFnvBasis, 1, {}};
  while (summary.count < kMessages) {
    // Cut to what is left: 200000 is 8333 batches of 24 and one of 8. Asking for 24 at the end
    // would wait for messages that never come.
    const size_t n = std::min<uint64_t>(kBatch, kMessages - summary.count);
    if (!in.readBlocking(batch.data(), n, kTimeout)) _exit(2);
    for (size_t i = 0; i < n; ++i) {
      if (batch[i].sequence != summary.count) summary.inOrder = 0;
      summary.checksum = Fnv1a(summary.checksum, &batch[i], sizeof(Message));
      ++summary.count;
    }
  }
  _exit(out.writeBlocking(&summary, 1, kTimeout) ? 0 : 3);
}

}  // namespace

int main() {
  using korvane::vodara::testing::MakeQueueDescriptor;
  // Both queues exist before the fork, so the child inherits their descriptors.
  MQDescriptor requests = MakeQueueDescriptor(sizeof(Message), kCapacity);
  MQDescriptor replies = MakeQueueDescriptor(sizeof(Summary), 1);
  printf("request queue: %zu elements of %zu bytes, reply queue: 1 element, both with event flag\n",
         kCapacity, sizeof(Message));
  // Empties the stdio buffer before fork would copy it into the child.
  fflush(stdout);

  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) Child(requests, replies);

  alarm(30);
  ErasedMessageQueue out(requests, false, sizeof(Message));
  ErasedMessageQueue in(replies, false, sizeof(Summary));
  const auto start = std::chrono::steady_clock::now();
  std::vector<Message> batch(kBatch);
  uint64_t sent = 0, checksum = kFnvBasis;
  while (sent < kMessages) {
    const size_t n = std::min<uint64_t>(kBatch, kMessages - sent);
    for (size_t i = 0; i < n; ++i) {
      batch[i] = MakeMessage(sent + i);
      // Hashed before sending, so the child's checksum is compared with what was meant to go out.
      checksum = Fnv1a(checksum, &batch[i], sizeof(Message));
    }
    if (!out.writeBlocking(batch.data(), n, kTimeout)) {
      fprintf(stderr, "write failed after %llu messages\n", static_cast<unsigned long long>(sent));
      kill(child, SIGKILL);
      return 1;
    }
    sent += n;
  }
  Summary summary{};
  const bool answered = in.readBlocking(&summary, 1, kTimeout);
  // Taken once the summary is in and before waitpid, so the child's exit is not timed.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int status = 0;
  waitpid(child, &status, 0);

  printf("parent: sent %llu messages in batches of %zu, checksum %016llx\n",
         static_cast<unsigned long long>(sent), kBatch, static_cast<unsigned long long>(checksum));
  if (!answered) {
    printf("child: no answer (exit status %d)\n", status);
    return 1;
  }
  printf("child:  received %llu messages, %s, checksum %016llx\n",
         static_cast<unsigned long long>(summary.count),
         summary.inOrder ? "all in order" : "OUT OF ORDER",
         static_cast<unsigned long long>(summary.checksum));
  // 200000 / 64 gives 3125 turns of the ring.
  printf("ring wrapped about %llu times; %.0f messages/s\n",
         static_cast<unsigned long long>(sent / kCapacity), static_cast<double>(sent) / seconds);

  // Nobody writes any more: a blocking read gives up at its deadline.
  const bool late = in.readBlocking(&summary, 1, 20'000'000);
  printf("empty reply queue, 20 ms time-out: readBlocking returned %s\n", late ? "true" : "false");

  // Success needs the full count, equal checksums, unbroken order, the time-out above and a child
  // that exited with 0.
  const bool ok = summary.count == sent && summary.checksum == checksum && summary.inOrder &&
                  !late && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  printf("%s\n", ok ? "checksums match" : "MISMATCH");
  return ok ? 0 : 1;
}
