#include "platform/libsecret/libsecret_store.h"

#include <libsecret/secret.h>

#include <string>

namespace libsecret_store {

namespace {

const SecretSchema kSchema = {
    "com.korvanth.Credential",
    // Items made by other tools with the same attributes are the same items.
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// True when the error means that nothing answers for the Secret Service: no session bus to reach, or no
// program on it that provides (or can be started to provide) the service.
bool no_service(const GError* error) {
  if (error->domain == G_IO_ERROR) {
    return error->code != G_IO_ERROR_TIMED_OUT && error->code != G_IO_ERROR_CANCELLED;
  }
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

// The error text of a failed call; frees the error.
std::string error_text(GError* error) {
  std::string detail = error->message ? error->message : "unknown error";
  const bool missing = no_service(error);
  g_error_free(error);
  if (missing) {
    return "No Secret Service is running (the session is kept only in a system keyring such as GNOME Keyring): " +
           detail;
  }
  return "Secret Service error: " + detail;
}

class SecretServiceStore final : public credential_store::Store {
 public:
  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(&kSchema, nullptr, &error, "service", s.c_str(), "account",
                                                a.c_str(), nullptr);
    if (error) {
      if (secret) secret_password_free(secret);
      return fail(error_text(error));
    }
    if (!secret) return std::optional<std::string>();
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(value));
  }

  Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
    const std::string s(service), a(account), value(secret);
    const std::string label = "Korvanth " + a;
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       value.c_str(), nullptr, &error, "service", s.c_str(),
                                                       "account", a.c_str(), nullptr);
    if (error) return fail(error_text(error));
    if (!stored) return fail("Secret Service error: the item was not stored");
    return {};
  }

  Result<void> remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    // False without an error means that there was no such item: removed already.
    secret_password_clear_sync(&kSchema, nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error) return fail(error_text(error));
    return {};
  }
};

}  // namespace

std::unique_ptr<credential_store::Store> open() { return std::make_unique<SecretServiceStore>(); }

}  // namespace libsecret_store
