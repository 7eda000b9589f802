// Loads AFL++'s GCC plugin into a g++ whose package version text differs from the one the plugin
// was built against (same compiler release, another Debian revision). GCC plugins refuse any
// difference in the compiler's configure line; this shim hands the real plugin a copy of the
// version record with the configure line the plugin expects, and changes nothing else.
//
// Use: g++ -fplugin=shim.so -fplugin-arg-shim-load=/usr/lib/afl/afl-gcc-pass.so ...
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The layouts of gcc-plugin.h and plugin-version.h (stable across GCC releases).
struct plugin_argument {
    char* key;
    char* value;
};
struct plugin_name_args {
    char* base_name;
    const char* full_name;
    int argc;
    struct plugin_argument* argv;
    const char* version;
    const char* help;
};
struct plugin_gcc_version {
    const char* basever;
    const char* datestamp;
    const char* devphase;
    const char* revision;
    const char* configuration_arguments;
};

int plugin_is_GPL_compatible;

// The configure line recorded in the plugin file: the text starting with "../src/configure ".
static char* configure_line_of(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    static const char kMark[] = "../src/configure ";
    char* found = NULL;
    size_t cap = 1 << 20, len = 0;
    char* data = malloc(cap);
    size_t n;
    while (data && (n = fread(data + len, 1, cap - len, f)) > 0) {
        len += n;
        if (len == cap) data = realloc(data, cap *= 2);
    }
    fclose(f);
    if (!data) return NULL;
    for (size_t i = 0; i + sizeof kMark < len; ++i) {
        if (memcmp(data + i, kMark, sizeof kMark - 1) == 0 && (i == 0 || data[i - 1] == '\0')) {
            found = strndup(data + i, len - i);
            break;
        }
    }
    free(data);
    return found;
}

int plugin_init(struct plugin_name_args* info, struct plugin_gcc_version* version) {
    const char* load = NULL;
    for (int i = 0; i < info->argc; ++i)
        if (strcmp(info->argv[i].key, "load") == 0) load = info->argv[i].value;
    if (!load) {
        fprintf(stderr, "gcc plugin shim: -fplugin-arg-<shim>-load=<plugin> is missing\n");
        return 1;
    }
    void* handle = dlopen(load, RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        fprintf(stderr, "gcc plugin shim: %s\n", dlerror());
        return 1;
    }
    int (*real_init)(struct plugin_name_args*, struct plugin_gcc_version*) =
        (int (*)(struct plugin_name_args*, struct plugin_gcc_version*))dlsym(handle, "plugin_init");
    if (!real_init) {
        fprintf(stderr, "gcc plugin shim: %s has no plugin_init\n", load);
        return 1;
    }
    static struct plugin_gcc_version patched;
    patched = *version;
    char* line = configure_line_of(load);
    if (line) patched.configuration_arguments = line;
    struct plugin_name_args inner = *info;
    inner.argc = 0;
    inner.argv = NULL;
    inner.full_name = load;
    return real_init(&inner, &patched);
}
