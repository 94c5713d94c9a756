#include <pthread.h>

#include <string>

#include "core/thread_name.hpp"

namespace quildo {

void name_this_thread(std::string_view name) {
  const std::string short_name(name.substr(0, THREAD_NAME_MAX));
  ::pthread_setname_np(short_name.c_str());
}

void name_thread(std::thread::native_handle_type, std::string_view) {}

}  // namespace quildo
