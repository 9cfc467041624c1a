/*
 * Presents a store image as JSON resources and edits it: tables whose items are addressed by an
 * identity computed from their content, and the settings as one object. An edit copies a table's
 * entries into a RecordTable or ListTable, reads the new item, looks for duplicates and room, and
 * writes the entries back only when all of that has passed. A refused edit therefore leaves the
 * image as it was. Because an identity follows the content, a changed item gets a new one, which
 * adding and replacing return through id.
 */
#include "config/resources.h"

#include "config/document_items.h"
#include "config/rule_identity.h"

#include <cstring>

namespace config {
namespace {

using apmib::Bytes;
using apmib::StoreImage;
using items::ListItem;

// The buffer has one place more than the identity for the NUL, on which the conversion to
// std::string relies.
std::string identityOf(std::string_view table, const void *data, size_t size) {
    char identity[kRuleIdentityLength + 1];
    ruleIdentity(table, data, size, identity);
    return identity;
}

bool isList(std::string_view table) { return table == macQosList().name; }

// The identity is taken over the item's own stored text, "<mac>#<priority>", so it does not change
// with the item's neighbours or its place in the list.
std::string listItemIdentity(const ListItem &item) {
    const std::string text = items::joinList({item});
    return identityOf(macQosList().name, text.data(), text.size());
}

std::vector<ListItem> listOf(const StoreImage &image) { return items::splitList(items::listText(image.values)); }

// Returns a copy, so changes to it do not reach the image. A table the image does not hold reads
// as empty.
std::vector<Bytes> recordsOf(const StoreImage &image, const TableModel &t) {
    auto it = image.tables.find(t.storeId);
    return it == image.tables.end() ? std::vector<Bytes>{} : it->second;
}

// Two keys name one device when they are the same MAC, however written.
bool sameKey(const ListItem &a, const ListItem &b) {
    // The buffers have 8 bytes but a MAC fills 6, and only those are compared. If either key does
    // not parse, the two are compared as plain text.
    uint8_t x[8] = {}, y[8] = {};
    if (items::listKeyBytes(a.key, x) && items::listKeyBytes(b.key, y)) return std::memcmp(x, y, 6) == 0;
    return a.key == b.key;
}

// A table's entries as one kind of thing to find, check, add and replace:
// the records of a table, or the items of the MAC QoS list. Each keeps the
// image's entries, changed, until stored back.
class RecordTable {
public:
    // The image and the table row are held by reference and must outlive this object; the entries
    // are a copy that store() writes back.
    RecordTable(StoreImage &image, const TableModel &t) : image_(image), t_(t), entries_(recordsOf(image, t)) {}
    size_t size() const { return entries_.size(); }
    std::string identity(size_t i) const { return identityOf(t_.name, entries_[i].data(), entries_[i].size()); }
    // Fills next_, which equalsNext() and put() work on, so this has to succeed before either is
    // called.
    bool read(const cJSON *item, std::vector<ItemError> &errors) {
        return items::tableRecord(t_, item, kSchemaVersion, "", next_, errors);
    }
    // Records are the same only when all their bytes are, so two rules that differ just in their
    // comment are no duplicates.
    bool equalsNext(size_t i) const { return entries_[i] == next_; }
    // Replacing an entry needs no room; only an index at the end is held against the limit.
    bool roomAt(size_t i) const { return i < entries_.size() || entries_.size() < kMostTableItems; }
    // The casts to void give both arms of the conditional one type, since push_back returns
    // nothing and an assignment does.
    void put(size_t i) { i == entries_.size() ? entries_.push_back(next_) : void(entries_[i] = next_); }
    void erase(size_t i) { entries_.erase(entries_.begin() + static_cast<long>(i)); }
    void store() { image_.tables[t_.storeId] = entries_; }

private:
    StoreImage &image_;
    const TableModel &t_;
    std::vector<Bytes> entries_;
    Bytes next_;
};

// Offers the same methods as RecordTable, because the templates below call them by name on either
// class.
class ListTable {
public:
    explicit ListTable(StoreImage &image) : image_(image), entries_(listOf(image)) {}
    size_t size() const { return entries_.size(); }
    std::string identity(size_t i) const { return listItemIdentity(entries_[i]); }
    bool read(const cJSON *item, std::vector<ItemError> &errors) { return items::listItemOf(item, "", next_, errors); }
    // One device has one priority: an item for the same device is the same.
    bool equalsNext(size_t i) const { return sameKey(entries_[i], next_); }
    // The list with the next item at i holds no more items than the hook
    // lets it grow to, and fits the stored text.
    bool roomAt(size_t i) const {
        // Tried out on a copy, since the limit is on the joined text and a replacement can
        // lengthen that too. The buffer size counts the NUL, so 256 leaves 255 characters.
        std::vector<ListItem> all = entries_;
        i < all.size() ? void(all[i] = next_) : all.push_back(next_);
        return all.size() <= macQosList().mostItems && items::joinList(all).size() <= macQosList().textSize - 1;
    }
    void put(size_t i) { i == entries_.size() ? entries_.push_back(next_) : void(entries_[i] = next_); }
    void erase(size_t i) { entries_.erase(entries_.begin() + static_cast<long>(i)); }
    void store() {
        // The whole list is one value in the image, so a change to one item rewrites the text of
        // all. The bytes are assigned without a closing NUL.
        const std::string text = items::joinList(entries_);
        image_.values[macQosList().storeId].assign(text.begin(), text.end());
    }

private:
    StoreImage &image_;
    std::vector<ListItem> entries_;
    ListItem next_;
};

// The largest size_t, which no entry's index can reach.
constexpr size_t kNone = static_cast<size_t>(-1);

// Identities are not kept anywhere, so each search computes them anew from the entries. If two
// entries share one, the first is found.
template <class Table>
size_t indexOf(const Table &table, std::string_view id) {
    for (size_t i = 0; i < table.size(); ++i)
        if (table.identity(i) == id) return i;
    return kNone;
}

// Puts item at index (size(): at the end) unless it is bad, equal to
// another entry, or more than the table holds.
template <class Table>
ItemChange put(Table &table, size_t index, const cJSON *item, std::string &id, std::vector<ItemError> &errors) {
    if (!table.read(item, errors)) return ItemChange::Refused;
    // Skipping the index itself lets an item be replaced by an equal one. When adding, index is
    // size(), so the new item is compared with every entry.
    for (size_t i = 0; i < table.size(); ++i)
        if (i != index && table.equalsNext(i)) return ItemChange::Duplicate;
    if (!table.roomAt(index)) return ItemChange::Full;
    table.put(index);
    table.store();
    // Taken after the item is in place, so it is the identity of the new content. On any earlier
    // return id keeps its old value.
    id = table.identity(index);
    return ItemChange::Done;
}

// id goes in as the item to find and comes out as the identity of what replaced it, so a caller
// must not go on using the old one.
template <class Table>
ItemChange replace(Table &table, std::string &id, const cJSON *item, std::vector<ItemError> &errors) {
    const size_t index = indexOf(table, id);
    if (index == kNone) return ItemChange::NotFound;
    return put(table, index, item, id, errors);
}

template <class Table>
ItemChange remove(Table &table, std::string_view id) {
    const size_t index = indexOf(table, id);
    if (index == kNone) return ItemChange::NotFound;
    table.erase(index);
    table.store();
    return ItemChange::Done;
}

}  // namespace

// The one added is the MAC QoS list: with six record tables the count is 7.
size_t resourceTableCount() {
    size_t count = 0;
    tables(count);
    return count + 1;
}

// The list comes after the record tables, at index 6 of 7. Any higher index gives its name too, so
// callers must stay below resourceTableCount().
std::string_view resourceTableName(size_t i) {
    size_t count = 0;
    const TableModel *rows = tables(count);
    return i < count ? rows[i].name : macQosList().name;
}

bool isResourceTable(std::string_view name) { return findTable(name) || isList(name); }

// The caller owns the returned tree and frees it with cJSON_Delete; nullptr means the table is
// unknown. An empty table still gives an object, with an empty "items" array.
cJSON *tableResource(const StoreImage &image, std::string_view table) {
    const TableModel *t = findTable(table);
    if (!t && !isList(table)) return nullptr;
    cJSON *node = cJSON_CreateObject();
    cJSON_AddBoolToObject(node, "enabled",
                          items::switchedOn(t ? t->switchSetting : macQosList().switchSetting, image.values));
    cJSON *list = cJSON_AddArrayToObject(node, "items");
    if (t) {
        for (const Bytes &record : recordsOf(image, *t)) cJSON_AddItemToArray(list, items::tableItem(*t, record));
    } else {
        for (const ListItem &item : listOf(image)) cJSON_AddItemToArray(list, items::listItemNode(item));
    }
    return node;
}

// An unknown table and an unknown identity both give nullptr, so a caller who has to tell them
// apart asks isResourceTable() first.
cJSON *findItem(const StoreImage &image, std::string_view table, std::string_view id) {
    if (const TableModel *t = findTable(table)) {
        for (const Bytes &record : recordsOf(image, *t))
            if (identityOf(t->name, record.data(), record.size()) == id) return items::tableItem(*t, record);
    } else if (isList(table)) {
        for (const ListItem &item : listOf(image))
            if (listItemIdentity(item) == id) return items::listItemNode(item);
    }
    return nullptr;
}

ItemChange addItem(StoreImage &image, std::string_view table, const cJSON *item, std::string &id,
                   std::vector<ItemError> &errors) {
    if (const TableModel *t = findTable(table)) {
        RecordTable records(image, *t);
        // The index size() means the end, so a new item goes last and the others keep their order.
        return put(records, records.size(), item, id, errors);
    }
    // Here NotFound means that the table itself is unknown.
    if (!isList(table)) return ItemChange::NotFound;
    ListTable list(image);
    return put(list, list.size(), item, id, errors);
}

ItemChange replaceItem(StoreImage &image, std::string_view table, std::string &id, const cJSON *item,
                       std::vector<ItemError> &errors) {
    if (const TableModel *t = findTable(table)) {
        RecordTable records(image, *t);
        return replace(records, id, item, errors);
    }
    if (!isList(table)) return ItemChange::NotFound;
    ListTable list(image);
    return replace(list, id, item, errors);
}

// Entries after the removed one move up a place. Their identities stay the same, as these do not
// depend on position.
ItemChange removeItem(StoreImage &image, std::string_view table, std::string_view id) {
    if (const TableModel *t = findTable(table)) {
        RecordTable records(image, *t);
        return remove(records, id);
    }
    if (!isList(table)) return ItemChange::NotFound;
    ListTable list(image);
    return remove(list, id);
}

cJSON *settingsResource(const StoreImage &image) {
    cJSON *node = cJSON_CreateObject();
    size_t count = 0;
    const SettingModel *rows = settings(count);
    for (size_t i = 0; i < count; ++i)
        cJSON_AddItemToObject(node, rows[i].name, items::settingNode(rows[i], image.values));
    return node;
}

// All or nothing: every member is checked and each fault noted, and the image changes only if
// there was none. Settings the body does not name keep their values, so an empty object succeeds
// and changes nothing.
bool setSettings(StoreImage &image, const cJSON *body, std::vector<ItemError> &errors) {
    if (!cJSON_IsObject(body)) {
        errors.push_back({"", "not a JSON object"});
        return false;
    }
    // New values wait here, keyed by store ID, until the whole body has passed. A member that is
    // refused may leave an entry behind, but then the map is dropped unused.
    std::map<int, Bytes> values;
    // The caller's list may already hold errors, so success is judged by whether it grew and not
    // by whether it is empty.
    const size_t before = errors.size();
    for (const cJSON *member = body->child; member; member = member->next) {
        const SettingModel *s = findSetting(member->string);
        std::string why;
        if (!s)
            errors.push_back({pointerStep(member->string), "unknown setting"});
        else if (!items::settingBytes(*s, member, kSchemaVersion, values[s->storeId], why))
            errors.push_back({pointerStep(member->string), why});
    }
    if (errors.size() != before) return false;
    for (auto &[id, bytes] : values) image.values[id] = std::move(bytes);
    return true;
}

}  // namespace config
