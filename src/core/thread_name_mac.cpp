// SPDX-License-Identifier: Apache-2.0
#include <pthread.h>

#include <string>

#include "core/thread_name.hpp"

namespace quildo {

void name_this_thread(std::string_view name) {
  const std::string short_name(name.substr(0, THREAD_NAME_MAX));
  ::pthread_setname_np(short_name.c_str());
}

void name_thread(std::thread::native_handle_type, std::string_view) {}

std::string current_thread_name() {
  char name[64] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace quildo
