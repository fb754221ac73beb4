/*
 * Concatenates every subsystem's command rows into one table by moving each row. The subsystem
 * order fixes the table order; duplicate names across subsystems are only caught when a Dispatcher
 * is built from the table.
 */
#include "core/command_tables.hpp"

namespace arvelle {
namespace {

void append(CommandTable& table, CommandTable rows) {
  for (auto& row : rows) table.push_back(std::move(row));
}

}  // namespace

CommandTable all_commands() {
  CommandTable table;
  append(table, core_commands());
  append(table, media_commands());
  append(table, youtube_commands());
  append(table, storage_commands());
  append(table, keychain_commands());
  append(table, online_commands());
  return table;
}

}  // namespace arvelle
