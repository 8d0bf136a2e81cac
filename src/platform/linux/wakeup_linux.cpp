#include <semaphore.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/wakeup.h"

namespace halvenor::platform {

namespace {

sem_t* semaphore_of(void* handle) {
  return static_cast<sem_t*>(handle);
}

}  // namespace

Wakeup::Wakeup() {
  auto semaphore = std::make_unique<sem_t>();
  if (sem_init(semaphore.get(), 0, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "sem_init");
  }
  semaphore_ = semaphore.release();
}

Wakeup::~Wakeup() {
  sem_destroy(semaphore_of(semaphore_));
  delete semaphore_of(semaphore_);
}

void Wakeup::post() noexcept {
  // sem_post is one of the calls a signal handler may make; EOVERFLOW only means the count is
  // already at its maximum.
  (void)sem_post(semaphore_of(semaphore_));
}

void Wakeup::wait() {
  // A signal handler interrupts sem_wait with EINTR even where its signal asks for restarts.
  while (sem_wait(semaphore_of(semaphore_)) != 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "sem_wait");
    }
  }
}

bool Wakeup::try_wait() {
  while (sem_trywait(semaphore_of(semaphore_)) != 0) {
    if (errno == EAGAIN) {
      return false;
    }
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "sem_trywait");
    }
  }
  return true;
}

}  // namespace halvenor::platform
