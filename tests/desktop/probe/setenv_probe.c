/* Preloaded into the desktop program by its tests: a setenv that notes, for the painting
   variable, how many threads the process runs and whether the program's module is loaded at
   that moment, in the file KESTRIN_TEST_SETENV_LOG names; then it sets the variable as setenv
   does. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*setenv_fn)(const char*, const char*, int);

static int thread_count(void) {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == NULL) return -1;
    for (struct dirent* entry = readdir(tasks); entry != NULL; entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    return count;
}

static int module_loaded(void) {
    FILE* maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) return -1;
    char line[4096];
    int found = 0;
    while (!found && fgets(line, sizeof line, maps) != NULL)
        found = strstr(line, "kestrin_agent_desktop.so") != NULL;
    fclose(maps);
    return found;
}

int setenv(const char* name, const char* value, int overwrite) {
    const char* log = getenv("KESTRIN_TEST_SETENV_LOG");
    if (log != NULL && name != NULL && strcmp(name, "WEBKIT_SKIA_ENABLE_CPU_RENDERING") == 0) {
        FILE* out = fopen(log, "a");
        if (out != NULL) {
            fprintf(out, "threads=%d module=%d\n", thread_count(), module_loaded());
            fclose(out);
        }
    }
    void* found = dlsym(RTLD_NEXT, "setenv");
    if (found == NULL) return -1;
    setenv_fn next;
    memcpy(&next, &found, sizeof next);  // as POSIX has dlsym's result taken for a function
    return next(name, value, overwrite);
}
