#include "core/cpu_pool.hpp"

#include <algorithm>
#include <thread>

namespace corvane::core {

std::size_t cpu_pool_permits(unsigned logical_processors) {
  return std::max<std::size_t>(1, logical_processors / 2);
}

std::size_t document_reader_permits(unsigned logical_processors) {
  return std::max<std::size_t>(2, cpu_pool_permits(logical_processors));
}

boost::asio::awaitable<std::expected<OwnerPermit, std::string>> CpuPool::take_permit(Owner owner) {
  auto permit = co_await semaphore_.acquire(std::move(owner));
  if (!permit) {
    co_return std::unexpected(std::string(permit.error() == AcquireError::Closed
                                              ? kCpuPoolShuttingDown
                                              : "the operation was cancelled"));
  }
  co_return std::move(*permit);
}

CpuPool& process_reader_pool() {
  // Never destroyed, as the CPU pool.
  static CpuPool* pool = [] {
    const std::size_t permits = document_reader_permits(std::thread::hardware_concurrency());
    return new CpuPool(permits, permits / 2);
  }();
  return *pool;
}

CpuPool& process_cpu_pool() {
  // Never destroyed: jobs may still hold permits while the process exits.
  static CpuPool* pool = new CpuPool(cpu_pool_permits(std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace corvane::core
