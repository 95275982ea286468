/* A sqlite3.dll that a host must never get bound in place of Quorvel's own:
 * the load tests plant it in the current folder and on PATH.  It exports
 * only sqlite3_libversion, so a Quorvel.dll that bound it could not open a
 * database, and the module's path tells it apart in the process. */
__declspec(dllexport) const char* sqlite3_libversion(void)
{
    return "planted";
}
