#include "platform/storage/secret/SecretServiceStore.h"

#include <libsecret/secret.h>

#include "base/Log.h"
#include "base/Thread.h"

namespace portico::platform {
namespace {

constexpr const char* kName = "org.freedesktop.secrets";

const SecretSchema kSchema = {"com.portico.Keychain",
                              SECRET_SCHEMA_NONE,
                              {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};

// A GHashTable of attributes (texts borrowed from the caller).
GHashTable* attributes(const std::string& application, const std::string* service,
                       const std::string* account) {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char*>("application"),
                      const_cast<char*>(application.c_str()));
  if (service != nullptr) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service->c_str()));
  }
  if (account != nullptr) {
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account->c_str()));
  }
  return table;
}

std::string attribute(GHashTable* table, const char* name) {
  auto* value = static_cast<const char*>(g_hash_table_lookup(table, name));
  return value != nullptr ? value : "";
}

bool failed(GError* error, const char* what) {
  if (error == nullptr) return false;
  base::log(std::string("The Secret Service could not ") + what + ": " + error->message);
  g_error_free(error);
  return true;
}

}  // namespace

// The worker's view of the service: the bus, the watch on the service's name and signals, and the
// service object, opened on first use and dropped when the service goes. Worker only.
struct SecretServiceStore::Connection {
  GDBusConnection* bus = nullptr;
  unsigned watch = 0;
  unsigned signals = 0;
  SecretService* service = nullptr;

  ~Connection() {
    if (signals != 0) g_dbus_connection_signal_unsubscribe(bus, signals);
    if (watch != 0) g_bus_unwatch_name(watch);
    drop();
    if (bus != nullptr) g_object_unref(bus);
  }

  void drop() {
    if (service != nullptr) g_object_unref(service);
    service = nullptr;
  }

  // The service when it is reachable and its default collection unlocked; null otherwise.
  SecretService* ready(GCancellable* cancellable) {
    if (service == nullptr) {
      // A service object of this store's own (not libsecret's process-wide one), so that after
      // the service restarted a new one talks to the new service.
      GError* error = nullptr;
      service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE,
                                         cancellable, &error);
      if (failed(error, "be reached")) return nullptr;
    }
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error);
    if (failed(error, "name its default collection")) return nullptr;
    if (collection == nullptr) return nullptr;
    const bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    return locked ? nullptr : service;
  }
};

SecretServiceStore::SecretServiceStore(std::string application, std::chrono::milliseconds limit)
    : application_(std::move(application)),
      limit_(limit),
      cancellable_(g_cancellable_new()),
      context_(g_main_context_new()),
      connection_(std::make_unique<Connection>()),
      worker_(base::startThread([this] { work(); })) {}

SecretServiceStore::~SecretServiceStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  post([] {});  // wakes the worker to see it
  {
    std::unique_lock lock(mutex_);
    if (!done_.wait_for(lock, limit_, [&] { return finished_; })) {
      base::log("The Secret Service did not answer in time; what was left for it is given up");
      g_cancellable_cancel(cancellable_);
    }
  }
  worker_.join();
  g_main_context_unref(context_);
  g_object_unref(cancellable_);
}

void SecretServiceStore::start(Listener listener) {
  listener_ = std::move(listener);
  post([this] {
    GError* error = nullptr;
    connection_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable_, &error);
    if (failed(error, "be looked for on the session bus") || connection_->bus == nullptr) {
      if (listener_.vanished) listener_.vanished();
      return;
    }
    // Told on this worker's context, which it runs between jobs.
    connection_->watch = g_bus_watch_name_on_connection(
        connection_->bus, kName, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) noexcept {
          auto* store = static_cast<SecretServiceStore*>(self);
          if (store->listener_.available) store->listener_.available();
        },
        [](GDBusConnection*, const gchar*, gpointer self) noexcept {
          auto* store = static_cast<SecretServiceStore*>(self);
          store->connection_->drop();
          if (store->listener_.vanished) store->listener_.vanished();
        },
        this,
        [](gpointer self) noexcept { static_cast<SecretServiceStore*>(self)->watching_ = false; });
    watching_ = true;
    // A collection created, changed (unlocked) or deleted: the service may be usable now. The
    // daemon takes its name before its login keyring is unlocked, so this is what says it is.
    connection_->signals = g_dbus_connection_signal_subscribe(
        connection_->bus, kName, "org.freedesktop.Secret.Service", nullptr,
        "/org/freedesktop/secrets", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer self) noexcept {
          auto* store = static_cast<SecretServiceStore*>(self);
          if (store->listener_.available) store->listener_.available();
        },
        this, nullptr);
  });
}

void SecretServiceStore::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  // An idle source on the worker's context wakes it, whatever it is doing.
  GSource* wake = g_idle_source_new();
  g_source_set_callback(
      wake, [](gpointer) noexcept -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(wake, context_);
  g_source_unref(wake);
}

void SecretServiceStore::work() {
  g_main_context_push_thread_default(context_);
  while (true) {
    // Waits for a job's wake-up or for the bus (the name watch, the service's signals).
    g_main_context_iteration(context_, TRUE);
    while (true) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
    std::lock_guard lock(mutex_);
    if (stopping_ && jobs_.empty()) break;
  }
  connection_.reset();
  // The watch lets go only once its own calls to the bus have come back: wait for that (at most
  // `limit`), or what it holds is never freed.
  bool late = false;
  GSource* limit = g_timeout_source_new(static_cast<guint>(limit_.count()));
  g_source_set_callback(
      limit,
      [](gpointer late) noexcept -> gboolean {
        *static_cast<bool*>(late) = true;
        return G_SOURCE_REMOVE;
      },
      &late, nullptr);
  g_source_attach(limit, context_);
  while (watching_ && !late) g_main_context_iteration(context_, TRUE);
  g_source_destroy(limit);
  g_source_unref(limit);
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
  std::lock_guard lock(mutex_);
  finished_ = true;
  done_.notify_all();
}

std::optional<std::vector<KeychainItem>> SecretServiceStore::loadAll() {
  SecretService* service = connection_->ready(cancellable_);
  if (service == nullptr) return std::nullopt;
  GHashTable* query = attributes(application_, nullptr, nullptr);
  GError* error = nullptr;
  GList* found = secret_service_search_sync(
      service, &kSchema, query,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), cancellable_,
      &error);
  g_hash_table_unref(query);
  if (failed(error, "list the application's items")) return std::nullopt;
  std::vector<KeychainItem> items;
  bool complete = true;
  for (GList* node = found; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    SecretValue* secret = secret_item_get_secret(item);
    if (secret == nullptr) {
      complete = false;  // a locked item: the store is not usable as a whole
      continue;
    }
    GHashTable* attrs = secret_item_get_attributes(item);
    gchar* label = secret_item_get_label(item);
    gsize length = 0;
    const gchar* data = secret_value_get(secret, &length);
    KeychainItem entry{attribute(attrs, "service"), attribute(attrs, "account"),
                       label != nullptr ? label : "",
                       base::Bytes(reinterpret_cast<const uint8_t*>(data),
                                   reinterpret_cast<const uint8_t*>(data) + length)};
    items.push_back(std::move(entry));
    g_free(label);
    g_hash_table_unref(attrs);
    secret_value_unref(secret);
  }
  g_list_free_full(found, g_object_unref);
  if (!complete) return std::nullopt;
  return items;
}

bool SecretServiceStore::store(const KeychainItem& item) {
  SecretService* service = connection_->ready(cancellable_);
  if (service == nullptr) return false;
  GHashTable* attrs = attributes(application_, &item.service, &item.account);
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(item.data.data()),
                       static_cast<gssize>(item.data.size()), "application/octet-stream");
  GError* error = nullptr;
  gboolean ok = secret_service_store_sync(service, &kSchema, attrs, SECRET_COLLECTION_DEFAULT,
                                          item.label.c_str(), value, cancellable_, &error);
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  return !failed(error, "store an item") && ok;
}

bool SecretServiceStore::remove(const std::string& service, const std::string& account) {
  SecretService* secrets = connection_->ready(cancellable_);
  if (secrets == nullptr) return false;
  GHashTable* attrs = attributes(application_, &service, &account);
  GError* error = nullptr;
  secret_service_clear_sync(secrets, &kSchema, attrs, cancellable_, &error);
  g_hash_table_unref(attrs);
  // Clearing nothing is no failure: the item is gone either way.
  return !failed(error, "delete an item");
}

}  // namespace portico::platform
