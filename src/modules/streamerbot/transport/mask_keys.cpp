// Masking keys from the operating system's random source: see the header.

#include "modules/streamerbot/transport/mask_keys.hpp"

// getrandom (or arc4random, getentropy) on POSIX systems, BCryptGenRandom on Windows: the random
// source behind boost::uuids::random_generator, which makes our request ids.
#include <boost/uuid/detail/random_provider.hpp>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

namespace sb {

namespace {

// One refill of the pool: 1024 keys.
constexpr std::size_t kPoolBytes = 4096;

struct Pool {
  std::mutex mutex;
  unsigned char bytes[kPoolBytes];
  std::size_t next = kPoolBytes;  // the first unused byte; the pool starts empty
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

}  // namespace

common::Status NextMaskKey(std::uint32_t& key) {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  if (pool.next + sizeof key > kPoolBytes) {
    try {
      boost::uuids::detail::random_provider source;
      source.get_random_bytes(pool.bytes, kPoolBytes);
    } catch (const std::exception& e) {
      return common::Status::Fail(std::string("no random masking key: ") + e.what());
    }
    pool.next = 0;
  }
  std::memcpy(&key, pool.bytes + pool.next, sizeof key);
  // A key is used once: its bytes are not left behind for anyone to read.
  std::memset(pool.bytes + pool.next, 0, sizeof key);
  pool.next += sizeof key;
  return {};
}

}  // namespace sb
