// libcurl is opened on first use instead of at process start: with its dependencies it is most of
// the dynamic-loading cost of every run, and most commands (whoami, logout, the vantrel reads)
// never make an HTTP request. These definitions stand in for the libcurl entry points the Rails
// client uses and forward to the library once it is loaded; when it cannot be loaded they fail the
// way libcurl reports failure (null handles, CURLE_FAILED_INIT), which the client turns into an error.

// Our own definitions below must not go through the header's type-checking macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

struct CurlApi {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_strerror) url_strerror = nullptr;
    decltype(&::curl_version_info) version_info = nullptr;
    bool loaded = false;
};

template <class Fn>
bool resolve(void* lib, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(::dlsym(lib, name));
    return slot != nullptr;
}

const CurlApi& api() {
    static CurlApi table;
    static std::once_flag once;
    std::call_once(once, [] {
        void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return;
        CurlApi t;
        bool ok = resolve(lib, "curl_global_init", t.global_init) && resolve(lib, "curl_easy_init", t.easy_init) &&
                  resolve(lib, "curl_easy_cleanup", t.easy_cleanup) &&
                  resolve(lib, "curl_easy_perform", t.easy_perform) &&
                  resolve(lib, "curl_easy_setopt", t.easy_setopt) &&
                  resolve(lib, "curl_easy_getinfo", t.easy_getinfo) &&
                  resolve(lib, "curl_easy_strerror", t.easy_strerror) && resolve(lib, "curl_free", t.free) &&
                  resolve(lib, "curl_slist_append", t.slist_append) &&
                  resolve(lib, "curl_slist_free_all", t.slist_free_all) && resolve(lib, "curl_url", t.url) &&
                  resolve(lib, "curl_url_cleanup", t.url_cleanup) && resolve(lib, "curl_url_get", t.url_get) &&
                  resolve(lib, "curl_url_set", t.url_set) && resolve(lib, "curl_url_strerror", t.url_strerror) &&
                  resolve(lib, "curl_version_info", t.version_info);
        if (!ok) return;
        t.loaded = true;
        table = t;
    });
    return table;
}

// The type of an option's argument is encoded in its number (CURLOPTTYPE_*).
bool option_takes_long(CURLoption option) { return option < CURLOPTTYPE_OBJECTPOINT; }
bool option_takes_off_t(CURLoption option) {
    return option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB;
}
bool option_takes_function(CURLoption option) {
    return option >= CURLOPTTYPE_FUNCTIONPOINT && option < CURLOPTTYPE_OFF_T;
}

}  // namespace

extern "C" {

CURLcode (curl_global_init)(long flags) {
    return api().loaded ? api().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* (curl_easy_init)(void) { return api().loaded ? api().easy_init() : nullptr; }

void (curl_easy_cleanup)(CURL* handle) {
    if (api().loaded) api().easy_cleanup(handle);
}

CURLcode (curl_easy_perform)(CURL* handle) { return api().loaded ? api().easy_perform(handle) : CURLE_FAILED_INIT; }

CURLcode (curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
    if (!api().loaded) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (option_takes_long(option)) {
        rc = api().easy_setopt(handle, option, va_arg(ap, long));
    } else if (option_takes_off_t(option)) {
        rc = api().easy_setopt(handle, option, va_arg(ap, curl_off_t));
    } else if (option_takes_function(option)) {
        rc = api().easy_setopt(handle, option, va_arg(ap, void (*)()));
    } else {
        rc = api().easy_setopt(handle, option, va_arg(ap, void*));
    }
    va_end(ap);
    return rc;
}

CURLcode (curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
    if (!api().loaded) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    CURLcode rc = api().easy_getinfo(handle, info, va_arg(ap, void*));  // every kind takes a pointer
    va_end(ap);
    return rc;
}

const char* (curl_easy_strerror)(CURLcode code) {
    return api().loaded ? api().easy_strerror(code) : "the HTTP library (libcurl.so.4) could not be loaded";
}

void (curl_free)(void* p) {
    if (api().loaded) api().free(p);
}

struct curl_slist* (curl_slist_append)(struct curl_slist* list, const char* data) {
    return api().loaded ? api().slist_append(list, data) : nullptr;
}

void (curl_slist_free_all)(struct curl_slist* list) {
    if (api().loaded) api().slist_free_all(list);
}

CURLU* (curl_url)(void) { return api().loaded ? api().url() : nullptr; }

void (curl_url_cleanup)(CURLU* handle) {
    if (api().loaded) api().url_cleanup(handle);
}

CURLUcode (curl_url_get)(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    return api().loaded ? api().url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode (curl_url_set)(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    return api().loaded ? api().url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* (curl_url_strerror)(CURLUcode code) {
    return api().loaded ? api().url_strerror(code) : "the HTTP library (libcurl.so.4) could not be loaded";
}

curl_version_info_data* (curl_version_info)(CURLversion version) {
    return api().loaded ? api().version_info(version) : nullptr;
}

}  // extern "C"
