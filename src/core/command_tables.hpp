// The rows of every subsystem, gathered into the one table.
#pragma once

#include "core/dispatch.hpp"

namespace arvelle {

CommandTable core_commands();
CommandTable media_commands();
CommandTable youtube_commands();
CommandTable storage_commands();
CommandTable keychain_commands();
CommandTable online_commands();

// Every command of the backend.
CommandTable all_commands();

}  // namespace arvelle
