/*
 * Copies a variable's value out of getenv's storage.
 */
#include <cstdlib>
#include <string>

#include "platform/environment.h"

std::string GetEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // Constructing std::string from null would be undefined.
  return value == nullptr ? std::string() : std::string(value);
}
