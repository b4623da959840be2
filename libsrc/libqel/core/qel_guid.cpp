// Guid15 and Guid32. Guid15's process-wide state: the counter (atomic), the process id (set at
// load) and the random value (set once, by the first identifier built).
#include "qel/qel_guid.h"

#include <time.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>

#include "qel/qel_encode.h"
#include "qel/qel_log.h"
#include "qel/qel_random.h"

namespace {

const char kFile[] = "libsrc/libqel/core/qel_guid";

const char _alphabet[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
// 2019-04-08 00:00:00 UTC in seconds since 1970.
const long kGuidEpoch = 1554681600;

const int _pid = static_cast<int>(getpid());
std::atomic<int> _randv{0};

// Group i (0..14) of the 6-bit groups of buf, most significant bit first.
unsigned get_6bit_value(const unsigned char* buf, int i) {
  int bit = 6 * i;
  unsigned two = (static_cast<unsigned>(buf[bit / 8]) << 8) | buf[bit / 8 + 1];
  return (two >> (10 - bit % 8)) & 0x3F;
}

int random_value(int seed) {
  int v = _randv.load(std::memory_order_acquire);
  if (v != 0) return v;
  int mine = seed != 0 ? seed : qel_random().next(1, 0x10000);
  int expected = 0;
  // The first setter wins; every later builder takes its value.
  if (_randv.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return mine;
  return expected;
}

}  // namespace

namespace qel {

AtomicLong _guid12_counter(qel_random().next(0, 0x40000));

Guid15::Guid15(int seed) {
  unsigned char buf[12];
  uint32_t seconds = static_cast<uint32_t>(static_cast<long>(time(nullptr)) - kGuidEpoch);
  buf[0] = static_cast<unsigned char>(seconds >> 24);
  buf[1] = static_cast<unsigned char>(seconds >> 16);
  buf[2] = static_cast<unsigned char>(seconds >> 8);
  buf[3] = static_cast<unsigned char>(seconds);
  buf[4] = static_cast<unsigned char>(_pid >> 16);
  buf[5] = static_cast<unsigned char>(_pid >> 8);
  buf[6] = static_cast<unsigned char>(_pid);
  int randv = random_value(seed);
  buf[7] = static_cast<unsigned char>(randv >> 8);
  buf[8] = static_cast<unsigned char>(randv);
  // The low 6 bits become the last character: never index 0 ('-') or 37 ('_'). Other threads
  // may count in between, so the value is tested again after each extra step.
  long count = ++_guid12_counter;
  while ((count & 63) == 0 || (count & 63) == 37) count = ++_guid12_counter;
  uint32_t low = (static_cast<uint32_t>(count) & 0x3FFFF) << 6;
  buf[9] = static_cast<unsigned char>(low >> 16);
  buf[10] = static_cast<unsigned char>(low >> 8);
  buf[11] = static_cast<unsigned char>(low);
  text_.resize(15);
  for (int i = 0; i < 15; ++i) text_[static_cast<size_t>(i)] = _alphabet[get_6bit_value(buf, i)];
}

Guid15::~Guid15() {}

Guid32::Guid32(bool time_based) : bytes_(16) {
  uuid_t id;
  if (time_based)
    uuid_generate_time(id);
  else
    uuid_generate(id);
  bytes_.assign(id, id + 16);
}

Guid32::Guid32(const std::vector<unsigned char>& v) : bytes_(v) {
  if (!(v.size() == 16)) QLG_ASSERT_FAILED("Guid32", kFile, __LINE__, "v.size() == 16");
}

Guid32::~Guid32() {}

std::string Guid32::toString() const { return qel_to_hex(bytes_); }

}  // namespace qel
