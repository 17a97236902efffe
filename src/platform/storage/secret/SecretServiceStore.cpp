#include "platform/storage/secret/SecretServiceStore.h"

#include <libsecret/secret.h>

#include <future>

#include "base/Log.h"

namespace portico::platform {
namespace {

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

// The worker's connection to the service, made on first use; null members while unreachable.
struct SecretServiceStore::Connection {
  SecretService* service = nullptr;

  ~Connection() {
    if (service != nullptr) g_object_unref(service);
  }

  // The service when it is reachable and its default collection unlocked; null otherwise.
  SecretService* ready() {
    if (service == nullptr) {
      // A service object of this store's own (not libsecret's process-wide one), so that a store
      // made after the service restarted talks to the new one.
      GError* error = nullptr;
      service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr,
                                         &error);
      if (failed(error, "be reached")) return nullptr;
    }
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (failed(error, "name its default collection")) return nullptr;
    if (collection == nullptr) return nullptr;
    const bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    return locked ? nullptr : service;
  }
};

SecretServiceStore::SecretServiceStore(std::string application, std::chrono::milliseconds limit)
    : application_(std::move(application)), limit_(limit), worker_([this] { work(); }) {}

SecretServiceStore::~SecretServiceStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void SecretServiceStore::work() {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  {
    Connection connection;
    while (true) {
      std::function<void(Connection&)> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) break;  // stopping, and nothing left to do
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job(connection);
      // Signals the proxies queued on this context are of no use here; drop them.
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
  }
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

bool SecretServiceStore::run(std::function<void(Connection&)> job) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back([job = std::move(job), done](Connection& connection) {
      job(connection);
      done->set_value();
    });
  }
  wake_.notify_all();
  if (finished.wait_for(limit_) == std::future_status::ready) return true;
  base::log("The Secret Service did not answer in time");
  return false;
}

std::optional<std::vector<KeychainItem>> SecretServiceStore::loadAll() {
  auto result = std::make_shared<std::optional<std::vector<KeychainItem>>>();
  bool answered = run([this, result](Connection& connection) {
    SecretService* service = connection.ready();
    if (service == nullptr) return;
    GHashTable* query = attributes(application_, nullptr, nullptr);
    GError* error = nullptr;
    GList* found = secret_service_search_sync(
        service, &kSchema, query,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    g_hash_table_unref(query);
    if (failed(error, "list the application's items")) return;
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
    if (complete) *result = std::move(items);
  });
  return answered ? *result : std::nullopt;
}

bool SecretServiceStore::store(const KeychainItem& item) {
  auto stored = std::make_shared<bool>(false);
  bool answered = run([this, item, stored](Connection& connection) {
    SecretService* service = connection.ready();
    if (service == nullptr) return;
    GHashTable* attrs = attributes(application_, &item.service, &item.account);
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(item.data.data()),
                         static_cast<gssize>(item.data.size()), "application/octet-stream");
    GError* error = nullptr;
    gboolean ok = secret_service_store_sync(service, &kSchema, attrs, SECRET_COLLECTION_DEFAULT,
                                            item.label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    *stored = !failed(error, "store an item") && ok;
  });
  return answered && *stored;
}

bool SecretServiceStore::remove(const std::string& service, const std::string& account) {
  auto removed = std::make_shared<bool>(false);
  bool answered = run([this, service, account, removed](Connection& connection) {
    SecretService* secrets = connection.ready();
    if (secrets == nullptr) return;
    GHashTable* attrs = attributes(application_, &service, &account);
    GError* error = nullptr;
    secret_service_clear_sync(secrets, &kSchema, attrs, nullptr, &error);
    g_hash_table_unref(attrs);
    // Clearing nothing is no failure: the item is gone either way.
    *removed = !failed(error, "delete an item");
  });
  return answered && *removed;
}

}  // namespace portico::platform
