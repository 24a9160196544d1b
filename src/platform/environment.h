// The process's environment.
#pragma once

#include <string>

// The value of the environment variable `name`, or the empty text when it is
// absent.
std::string GetEnvironment(const std::string& name);
