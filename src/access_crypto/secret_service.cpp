// The Secret Service (the freedesktop credential store, served by GNOME Keyring, KeePassXC and
// others) through libsecret. Every call is bounded in time: a store that hangs, asks for an unlock
// prompt nobody can answer or sits behind D-Bus activation must never stall a chat run, so the
// service is asked only when it already owns its name on the session bus, and each request is
// cancelled after a few seconds.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "src/access_crypto/access_store.hpp"
#include "src/access_crypto/keyring_plugin.hpp"

namespace corvane::access {
namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
constexpr int kBusProbeTimeoutMs = 1000;
constexpr std::chrono::seconds kRequestTimeout{5};

// The generic password schema; its attribute names let other tools of the desktop find the key.
const SecretSchema* password_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Runs `call` with a cancellable that a watchdog cancels after `limit`. `call` must not throw.
template <typename Call>
auto with_deadline(std::chrono::milliseconds limit, Call&& call) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, limit, [&] { return done; })) g_cancellable_cancel(cancellable);
  });
  auto result = call(cancellable);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_all();
  watchdog.join();
  g_object_unref(cancellable);
  return result;
}

// Turns a libsecret failure into an exception whose text never carries a secret.
void throw_if_failed(GError* error, const char* what) {
  if (!error) return;
  const std::string message = std::string(what) + ": " + error->message;
  g_error_free(error);
  throw AccessError(message);
}

// True when a Secret Service is running on the session bus now. Without a session bus address
// nothing is asked at all (no autolaunch); a service that would have to be started by activation
// counts as absent, because activation can take the bus's whole time-out to fail.
bool secret_service_running() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  return with_deadline(kRequestTimeout, [](GCancellable* cancellable) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    if (!bus) {
      g_clear_error(&error);
      return false;
    }
    // The shared connection would otherwise end the whole process when the bus goes away.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", kSecretsBusName), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusProbeTimeoutMs, cancellable, &error);
    g_object_unref(bus);
    if (!reply) {
      g_clear_error(&error);
      return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned == TRUE;
  });
}

// Passwords by service and account in the user's default Secret Service collection.
class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> get_password(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gchar* secret = with_deadline(kRequestTimeout, [&](GCancellable* cancellable) {
      return secret_password_lookup_sync(password_schema(), cancellable, &error, "service", service.c_str(), "username",
                                         account.c_str(), nullptr);
    });
    throw_if_failed(error, "Secret Service lookup failed");
    if (!secret) return std::nullopt;
    std::string value(secret);
    secret_password_free(secret);  // wipes the copy libsecret held
    return value;
  }

  void set_password(const std::string& service, const std::string& account, const std::string& secret) override {
    GError* error = nullptr;
    const std::string label = "Password for '" + account + "' on '" + service + "'";
    const gboolean stored = with_deadline(kRequestTimeout, [&](GCancellable* cancellable) {
      return secret_password_store_sync(password_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                        cancellable, &error, "service", service.c_str(), "username", account.c_str(),
                                        nullptr);
    });
    throw_if_failed(error, "Secret Service store failed");
    if (!stored) throw AccessError("Secret Service store failed");
  }

  bool delete_password(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    const gboolean removed = with_deadline(kRequestTimeout, [&](GCancellable* cancellable) {
      return secret_password_clear_sync(password_schema(), cancellable, &error, "service", service.c_str(), "username",
                                        account.c_str(), nullptr);
    });
    throw_if_failed(error, "Secret Service delete failed");
    return removed == TRUE;
  }
};

}  // namespace

std::unique_ptr<CredentialStore> secret_service_store() {
  if (!secret_service_running()) return nullptr;
  return std::make_unique<SecretServiceStore>();
}

}  // namespace corvane::access
