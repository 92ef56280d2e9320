/*
 * Keeps, per table and key, the versions that successive commits left, and answers reads as of a
 * given transaction. A reader gets a table pointer from table() and passes it to find() or
 * changes(), which pick a version with newest() and copy it out under the shared lock. add()
 * appends under the exclusive lock and must be called in ascending transaction order, because
 * newest() relies on it.
 */
#include "lode/pending.h"

#include <algorithm>
#include <mutex>

namespace lode {

namespace {

std::string_view view_of(Bytes key) {
  return std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
}

}  // namespace

// Walks from the newest version back to `first`. With versions of transactions 5, 8 and 12, a
// reader at 10 gets 8 and one at 4 gets null. The pointer is good only under the lock, as add()
// may reallocate `later`.
const PendingValue* Pending::newest(const Versions& versions, uint64_t transaction) {
  for (auto it = versions.later.rbegin(); it != versions.later.rend(); ++it) {
    if (it->transaction <= transaction) return &it->value;
  }
  if (versions.first.transaction <= transaction) return &versions.first.value;
  return nullptr;
}

const Pending::Table* Pending::table(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tables_.find(name);
  // The pointer stays valid after the lock is released: map nodes do not move when others are
  // inserted, and no method here erases a table.
  return it == tables_.end() ? nullptr : &it->second;
}

std::optional<PendingValue> Pending::find(const Table* table, Bytes key,
                                          uint64_t transaction) const {
  if (!table) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = table->keys.find(view_of(key));
  if (it == table->keys.end()) return std::nullopt;
  const PendingValue* v = newest(it->second, transaction);
  if (!v) return std::nullopt;
  // A removed key comes back as an engaged outer optional holding nullopt, which tells it apart
  // from a key without a visible change.
  return *v;
}

std::vector<PendingChange> Pending::changes(const Table* table, uint64_t transaction) const {
  std::vector<PendingChange> out;
  if (!table) return out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, versions] : table->keys) {
      if (const PendingValue* v = newest(versions, transaction)) out.push_back({key, *v});
    }
  }
  // The hash map has no useful order. The sort works on copies, so it needs no lock.
  std::sort(out.begin(), out.end(),
            [](const PendingChange& a, const PendingChange& b) { return a.key < b.key; });
  return out;
}

void Pending::add(uint64_t transaction, PendingChanges&& changes) {
  std::unique_lock lock(mu_);
  for (auto& [name, list] : changes) {
    auto t = tables_.find(name);
    if (t == tables_.end()) t = tables_.emplace(name, Table{}).first;
    for (PendingChange& c : list) {
      // Taken before try_emplace() moves the key away. A key counts once and each version's value
      // counts too: a key of 3 bytes given values of 10 and then 20 bytes adds 33 in all, and a
      // removal adds no value bytes.
      const size_t key_size = c.key.size();
      if (c.value) bytes_ += c.value->size();
      auto [k, inserted] = t->second.keys.try_emplace(std::move(c.key));
      if (inserted) {
        bytes_ += key_size;
        k->second.first = Version{transaction, std::move(c.value)};
      } else {
        // The key already exists, so try_emplace() left everything as it was and this version goes
        // behind the older ones.
        k->second.later.push_back(Version{transaction, std::move(c.value)});
      }
    }
  }
}

bool Pending::empty() const {
  std::shared_lock lock(mu_);
  return tables_.empty();
}

size_t Pending::bytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

std::vector<std::string> Pending::table_names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, t] : tables_) out.push_back(name);
  return out;
}

}  // namespace lode
