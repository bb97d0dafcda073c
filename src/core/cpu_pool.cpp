#include "core/cpu_pool.hpp"

#include <algorithm>
#include <thread>

#include "core/env_settings.hpp"

namespace corvane::core {

std::size_t cpu_pool_permits(unsigned logical_processors) {
  return std::max<std::size_t>(1, logical_processors / 2);
}

std::size_t document_reader_permits(unsigned logical_processors) {
  return std::max<std::size_t>(2, cpu_pool_permits(logical_processors));
}

namespace {

std::expected<OwnerPermit, std::string> permit_or_why(
    std::expected<OwnerPermit, AcquireError> permit) {
  if (!permit) {
    return std::unexpected(std::string(permit.error() == AcquireError::Closed
                                           ? kCpuPoolShuttingDown
                                           : "the operation was cancelled"));
  }
  return std::move(*permit);
}

}  // namespace

boost::asio::awaitable<std::expected<OwnerPermit, std::string>> CpuPool::take_permit(Owner owner) {
  // Named awaitables: GCC 12 destroys temporaries inside a co_await expression twice.
  auto wait = semaphore_.acquire(std::move(owner));
  auto permit = co_await std::move(wait);
  co_return permit_or_why(std::move(permit));
}

boost::asio::awaitable<std::expected<OwnerPermit, std::string>> CpuPool::take_permit(
    Owner owner, std::stop_source give_way, bool again) {
  auto wait = semaphore_.acquire_yielding(std::move(owner), std::move(give_way), again);
  auto permit = co_await std::move(wait);
  co_return permit_or_why(std::move(permit));
}

CpuPool& process_reader_pool() {
  // Never destroyed, as the CPU pool.
  static CpuPool* pool = [] {
    return new CpuPool(document_reader_permits(std::thread::hardware_concurrency()), even_shares);
  }();
  return *pool;
}

unsigned document_reader_seconds() {
  static const unsigned seconds = static_cast<unsigned>(std::min<std::uint64_t>(
      env::env_usize("CORVANE__DOCUMENT_READER_SECONDS", 120), 24 * 60 * 60));
  return seconds;
}

CpuPool& process_cpu_pool() {
  // Never destroyed: jobs may still hold permits while the process exits.
  static CpuPool* pool = new CpuPool(cpu_pool_permits(std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace corvane::core
