/* Loads like an SQLite library but offers only one of its entry points. */
int sqlite3_open_v2(const char* name, void** db, int flags, const char* vfs) {
  (void)name; (void)db; (void)flags; (void)vfs;
  return 1;
}
