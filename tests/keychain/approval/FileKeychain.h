// A keychain test double whose items live in one file, so that broker runs in
// separate processes share them. Stands in for the Secret Service until the
// broker's own keychain backend is in place. One line per item: service,
// account, label and data, each in hex.
#pragma once

#include "platform/Keychain.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace halvo::keychain::testing {

// Both members hold raw bytes; the hex form exists only in the file.
struct StoredItem {
    std::string label;
    std::string data;
};
using StoredItems = std::map<std::pair<std::string, std::string>, StoredItem>;

// Spaces and line feeds in a label or in binary data would break the word-based format, so each
// byte becomes two digits: "a" followed by a line feed gives "x610a". Reading the bytes as
// unsigned char keeps the digit index between 0 and 15.
inline std::string ToHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "x"; // never empty, so every field is one word
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Starts at 1 to step over the "x" and takes two digits at a time, so "x610a" gives two bytes and
// "x" alone gives an empty string. Text that is not hex makes std::stoi throw.
inline std::string FromHex(const std::string& text) {
    std::string out;
    for (std::size_t i = 1; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// A file that does not exist yet reads as no items, which is how a fresh keychain starts. Reading
// stops at the first line set that lacks a field.
inline StoredItems ReadItems(const std::filesystem::path& file) {
    StoredItems items;
    std::ifstream in(file);
    std::string service, account, label, data;
    while (in >> service >> account >> label >> data)
        items[{FromHex(service), FromHex(account)}] = {FromHex(label), FromHex(data)};
    return items;
}

inline void WriteItems(const std::filesystem::path& file, const StoredItems& items) {
    // The new content goes to a file beside the old one and is then renamed over it, so the path
    // holds either the old items or the new ones. The rename needs both on one file system.
    std::filesystem::path temporary = file.string() + ".new";
    {
        // The inner scope closes the stream, which flushes it, before the rename makes the file
        // visible.
        std::ofstream out(temporary, std::ios::trunc);
        for (const auto& [key, item] : items)
            out << ToHex(key.first) << ' ' << ToHex(key.second) << ' ' << ToHex(item.label) << ' '
                << ToHex(item.data) << '\n';
    }
    std::filesystem::rename(temporary, file);
}

// Brokers running at once take turns with the file.
class FileLock {
public:
    // The lock sits on a file of its own because WriteItems replaces the data file: a lock on that
    // would stay with the old one. flock waits until the current holder is done.
    explicit FileLock(const std::filesystem::path& file)
        : fd_(::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    // Closing the descriptor releases the lock; no explicit unlock is needed.
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// Nothing is cached between calls. Each item operation takes the lock and reads the file afresh,
// and a change is written back before the lock is released, so separate processes see each other's
// changes.
class FileKeychain final : public Keychain {
public:
    explicit FileKeychain(std::filesystem::path file) : file_(std::move(file)) {}

    OSStatus copyMatchingData(const ItemQuery& q, std::optional<Bytes>& data) override {
        FileLock lock(file_);
        StoredItems items = ReadItems(file_);
        auto it = items.find({q.service, q.account});
        // On a miss, data is left as the caller passed it.
        if (it == items.end()) return errSecItemNotFound;
        data.emplace(it->second.data.begin(), it->second.data.end());
        return errSecSuccess;
    }
    OSStatus copyMatchingAttributes(const ItemQuery& q) override {
        FileLock lock(file_);
        return ReadItems(file_).count({q.service, q.account}) ? errSecSuccess : errSecItemNotFound;
    }
    OSStatus add(const ItemQuery& q, std::span<const std::uint8_t> data,
                 const std::string& label) override {
        FileLock lock(file_);
        StoredItems items = ReadItems(file_);
        // The check and the write happen under one lock, so of two processes adding the same item
        // the second finds it there and gets errSecDuplicateItem.
        if (items.count({q.service, q.account})) return errSecDuplicateItem;
        items[{q.service, q.account}] = {label, std::string(data.begin(), data.end())};
        WriteItems(file_, items);
        return errSecSuccess;
    }
    OSStatus update(const ItemQuery& q, const ItemUpdate& changes) override {
        FileLock lock(file_);
        StoredItems items = ReadItems(file_);
        auto it = items.find({q.service, q.account});
        if (it == items.end()) return errSecItemNotFound;
        it->second.data.assign(changes.data.begin(), changes.data.end());
        // The data is replaced in any case, but an update without a label keeps the old one.
        if (changes.label) it->second.label = *changes.label;
        WriteItems(file_, items);
        return errSecSuccess;
    }
    OSStatus remove(const ItemQuery& q) override {
        FileLock lock(file_);
        StoredItems items = ReadItems(file_);
        if (!items.erase({q.service, q.account})) return errSecItemNotFound;
        WriteItems(file_, items);
        return errSecSuccess;
    }
    OSStatus copyDefault(std::unique_ptr<KeychainRef>& keychain) override {
        keychain = std::make_unique<KeychainRef>();
        return errSecSuccess;
    }
    OSStatus getStatus(const KeychainRef&, std::uint32_t& status) override {
        // The double reports itself as unlocked, so callers do not take the path for a locked
        // keychain.
        status = kSecUnlockStateStatus;
        return errSecSuccess;
    }
    void setUserInteractionAllowed(bool) override {}

private:
    std::filesystem::path file_;
};

} // namespace halvo::keychain::testing
