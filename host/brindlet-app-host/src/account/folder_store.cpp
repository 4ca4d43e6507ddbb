// The vault's store on this system: a private folder per scope, one file per
// item, sealed under a password when one is given.
#include "brindlet_app_host/account/vault_stores.hpp"
#include "brindlet_app_host/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace brindlet_app_host::vault {

namespace fs = std::filesystem;

namespace {

// Item files open with a four-byte mark: plain items "BRV0", sealed ones
// "BRV1" followed by the nonce, the ciphertext and the tag. The seal file
// ".seal" holds "BRVS", the salt, and a sealed check text.
constexpr std::string_view plain_mark = "BRV0";
constexpr std::string_view sealed_mark = "BRV1";
constexpr std::string_view seal_mark = "BRVS";
constexpr std::string_view seal_check = "brindlet vault";
// A seal is 28 bytes longer than its plain text: 12 of nonce and 16 of tag. The 14-byte check text
// seals to 42 bytes, which makes the seal file 4 + 16 + 42 = 62 bytes. Changing a size here makes
// existing sealed files unreadable.
constexpr std::size_t salt_size = 16, nonce_size = 12, tag_size = 16, key_size = 32;
// One MiB, measured on the whole file, so the mark, nonce and tag count towards it.
constexpr std::size_t item_limit = 1 << 20;

std::string errno_text(int error) { return std::strerror(error); }

std::string item_error(std::string_view what) { return fmt::format("keychain: {}", what); }

std::string store_error(const fs::path& root, std::string_view what) {
  return fmt::format("keychain {}: {}", root.string(), what);
}

/// Makes `folder` (one level) and sets its mode to 0700; a link is refused.
std::expected<void, int> private_folder(const fs::path& folder) {
  // An existing entry is not an error yet; the checks below decide whether it will do.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder shows up as a link and fails the
  // directory test.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  // Tightens a folder that was already there with another mode, say 0755.
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return std::unexpected(errno);
  return {};
}

/// The whole of a regular file, links not followed; nothing when it does not exist.
std::expected<std::optional<Bytes>, int> read_item_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // ENOENT also covers a missing parent folder, so an item in a scope never written reads as
    // absent.
    if (errno == ENOENT) return std::optional<Bytes>();
    return std::unexpected(errno);
  }
  struct stat st {};
  // The checks use the open descriptor, so they judge the very file that is read below, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > item_limit) {
    const int error = S_ISREG(st.st_mode) ? EFBIG : EINVAL;
    ::close(fd);
    return std::unexpected(error);
  }
  Bytes bytes;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf.begin(), buf.begin() + n);
    // Checked again while reading, since the file can grow after fstat.
    if (bytes.size() > item_limit) {
      ::close(fd);
      return std::unexpected(EFBIG);
    }
  }
  ::close(fd);
  return std::optional<Bytes>(std::move(bytes));
}

// The view borrows the bytes and carries their length, so zero bytes inside are kept.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view mark) {
  // The size test comes first because first() must not reach past the end.
  return bytes.size() >= mark.size() && as_text(bytes.first(mark.size())) == mark;
}

/// AES-256-GCM: nonce, ciphertext and tag; nothing when OpenSSL fails.
std::optional<Bytes> seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain,
                          std::string_view bound) {
  // GCM ciphertext is as long as its plain text, so 5 bytes give 12 + 5 + 16 = 33.
  Bytes out(nonce_size + plain.size() + tag_size);
  // Each seal needs a fresh nonce: two texts sealed under the same key and nonce would lose GCM's
  // protection.
  if (RAND_bytes(out.data(), static_cast<int>(nonce_size)) != 1) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  int n = 0;
  // The order matters: key and nonce first, then `bound`, whose null output means it is
  // authenticated but not stored, then the text. The tag exists only after the final call.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data()) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(bound.data()),
                              static_cast<int>(bound.size())) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + nonce_size, &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + nonce_size + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                                out.data() + nonce_size + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

/// The plain bytes of a seal; nothing when the tag does not check.
std::optional<Bytes> open_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed,
                               std::string_view bound) {
  // Also keeps the subtraction below from wrapping round on a short file.
  if (sealed.size() < nonce_size + tag_size) return std::nullopt;
  const std::size_t length = sealed.size() - nonce_size - tag_size;
  Bytes plain(length);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  int n = 0;
  std::array<std::uint8_t, tag_size> tag{};
  // Copied out because the control call that takes the tag wants a pointer to non-const bytes.
  std::memcpy(tag.data(), sealed.data() + nonce_size + length, tag_size);
  // Must mirror seal(): the same `bound` goes in before the ciphertext. The tag has to be set
  // before the final call, which is the one that checks it.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(bound.data()),
                              static_cast<int>(bound.size())) == 1 &&
            EVP_DecryptUpdate(ctx, plain.data(), &n, sealed.data() + nonce_size, static_cast<int>(length)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, plain.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // Decrypted bytes are written before the tag is checked, so on failure they are unproven and
    // are wiped instead of returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

/// What a seal binds: the item's place, so that a file moved elsewhere does not open.
std::string bound_of(std::string_view scope, std::string_view name) {
  std::string bound(scope);
  // The zero byte keeps the two parts apart: without it, scope "ab" with name "c" would bind the
  // same text as scope "a" with name "bc".
  bound.push_back('\0');
  bound.append(name);
  return bound;
}

}  // namespace

// Touches no files: the folders come with the first set(), and the password is first tried when an
// item is sealed or opened.
FolderStore::FolderStore(fs::path root, std::optional<std::string> password)
    : root_(std::move(root)), password_(std::move(password)) {}

// Turns a scope into a single folder name under the root. Bytes outside the plain set become %XX,
// so "a/b" gives "a%2Fb" and cannot add a path level. The percent sign is escaped too, as "%25",
// which keeps an escaped name from matching a literal one.
std::optional<fs::path> FolderStore::scope_folder(std::string_view scope) const {
  // Refuses an empty scope and one of dots alone; "." and ".." would otherwise name the root or
  // its parent.
  if (scope.find_first_not_of('.') == std::string_view::npos) return std::nullopt;
  std::string name;
  for (const char c : scope) {
    // Unsigned, so that a byte above 0x7F formats as two hex digits and not as a negative number.
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      name.push_back(c);
    } else {
      name += fmt::format("%{:02X}", byte);
    }
  }
  return root_ / name;
}

// Derives the key from the password and the salt in the seal file, and proves it by opening the
// check text there. With no seal file it returns nothing, or makes one when `create` is set.
// password_ must be present, since `derive` dereferences it; get() and set() test that first. The
// caller owns the returned key and wipes it after use.
std::expected<std::optional<Bytes>, std::string> FolderStore::seal_key(bool create) {
  const fs::path path = root_ / ".seal";
  auto existing = read_item_file(path);
  if (!existing) return std::unexpected(store_error(root_, errno_text(existing.error())));
  Bytes key(key_size);
  // Writes its result into `key` above and returns only whether it worked.
  auto derive = [&](std::span<const std::uint8_t> salt) {
    return PKCS5_PBKDF2_HMAC(password_->data(), static_cast<int>(password_->size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(kdf_rounds), EVP_sha256(),
                             static_cast<int>(key.size()), key.data()) == 1;
  };
  if (*existing) {
    const Bytes& file = **existing;
    // The length test makes the two subspans below valid; open_seal checks the length of what
    // follows the salt.
    if (!starts_with(file, seal_mark) || file.size() < seal_mark.size() + salt_size) {
      return std::unexpected(store_error(root_, "its seal file is damaged"));
    }
    const auto salt = std::span(file).subspan(seal_mark.size(), salt_size);
    if (!derive(salt)) return std::unexpected(store_error(root_, "the key derivation failed"));
    // Bound to ".seal", which has no zero byte, while bound_of always puts one in, so an item's
    // seal cannot pass as the check text.
    const auto check = open_seal(key, std::span(file).subspan(seal_mark.size() + salt_size), ".seal");
    // A wrong password derives another key, and the tag then fails to check.
    if (!check || as_text(*check) != seal_check) {
      OPENSSL_cleanse(key.data(), key.size());
      return std::unexpected(store_error(root_, "the password does not unlock it"));
    }
    return std::optional<Bytes>(std::move(key));
  }
  // Reading passes false, so that looking up an item never makes a seal file.
  if (!create) return std::optional<Bytes>();
  std::array<std::uint8_t, salt_size> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return std::unexpected(store_error(root_, "no randomness"));
  }
  if (!derive(salt)) return std::unexpected(store_error(root_, "the key derivation failed"));
  const auto check = seal(key, std::span(reinterpret_cast<const std::uint8_t*>(seal_check.data()), seal_check.size()),
                          ".seal");
  if (!check) return std::unexpected(store_error(root_, "sealing failed"));
  std::string file(seal_mark);
  file.append(as_text(salt));
  file.append(as_text(*check));
  // The salt and its check text go down in one atomic write. Every sealed item depends on this
  // salt: a new one would derive another key and leave the earlier items closed.
  if (auto written = files::write_file_atomically(path, file); !written) {
    return std::unexpected(store_error(root_, written.error().message()));
  }
  return std::optional<Bytes>(std::move(key));
}

// The mark at the head of the file decides how it is read, and it must agree with whether a
// password was given. A missing item, scope or root gives an empty result, while a file that
// cannot be read or opened gives an error, so callers can tell the two apart.
std::expected<std::optional<Bytes>, std::string> FolderStore::get(std::string_view scope, std::string_view name) {
  if (!is_item_name(name)) return std::unexpected(item_error("not an item name"));
  const auto folder = scope_folder(scope);
  if (!folder) return std::unexpected(item_error("not a scope"));
  auto file = read_item_file(*folder / std::string(name));
  if (!file) {
    // A missing root or scope folder holds no items.
    if (file.error() == ENOTDIR) return std::optional<Bytes>();
    return std::unexpected(item_error(errno_text(file.error())));
  }
  if (!*file) return std::optional<Bytes>();
  const Bytes& bytes = **file;
  if (starts_with(bytes, plain_mark)) {
    // A store with a password does not hand out unsealed bytes as if they had been sealed.
    if (password_) return std::unexpected(item_error("the item is not sealed, but a password is given"));
    return std::optional<Bytes>(Bytes(bytes.begin() + plain_mark.size(), bytes.end()));
  }
  if (!starts_with(bytes, sealed_mark)) return std::unexpected(item_error("the item is damaged"));
  if (!password_) return std::unexpected(item_error("the item is sealed and no password is given"));
  auto key = seal_key(false);
  if (!key) return std::unexpected(key.error());
  // An error and not an absent item: the item exists, but without the salt its key cannot be
  // derived.
  if (!*key) return std::unexpected(store_error(root_, "its seal file is missing"));
  auto plain = open_seal(**key, std::span(bytes).subspan(sealed_mark.size()), bound_of(scope, name));
  // Wiped before the result is looked at, so success and failure both pass through here.
  OPENSSL_cleanse((*key)->data(), (*key)->size());
  if (!plain) return std::unexpected(item_error("the item does not open"));
  return std::optional<Bytes>(std::move(*plain));
}

std::expected<void, std::string> FolderStore::set(std::string_view scope, std::string_view name,
                                                  std::span<const std::uint8_t> bytes) {
  if (!is_item_name(name)) return std::unexpected(item_error("not an item name"));
  const auto folder = scope_folder(scope);
  if (!folder) return std::unexpected(item_error("not a scope"));
  // private_folder makes one level only, so the folders above the root are made here with default
  // modes. The error code is dropped because a missing parent makes the next step fail and report
  // it.
  if (auto parent = root_.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
  }
  if (auto made = private_folder(root_); !made) return std::unexpected(store_error(root_, errno_text(made.error())));
  if (auto made = private_folder(*folder); !made) {
    return std::unexpected(store_error(root_, errno_text(made.error())));
  }
  std::string file;
  if (password_) {
    // The first sealed item also creates the seal file, so the root folder has to exist by now.
    auto key = seal_key(true);
    if (!key) return std::unexpected(key.error());
    auto sealed = seal(**key, bytes, bound_of(scope, name));
    OPENSSL_cleanse((*key)->data(), (*key)->size());
    if (!sealed) return std::unexpected(item_error("sealing failed"));
    file = std::string(sealed_mark);
    file.append(as_text(*sealed));
  } else {
    file = std::string(plain_mark);
    file.append(as_text(bytes));
  }
  auto written = files::write_file_atomically(*folder / std::string(name), file);
  // Without a password this buffer holds the secret itself, so it is wiped whether or not the
  // write worked.
  OPENSSL_cleanse(file.data(), file.size());
  if (!written) return std::unexpected(item_error(written.error().message()));
  return {};
}

// Needs no password, and an item that is already gone counts as removed.
std::expected<void, std::string> FolderStore::remove(std::string_view scope, std::string_view name) {
  if (!is_item_name(name)) return std::unexpected(item_error("not an item name"));
  const auto folder = scope_folder(scope);
  if (!folder) return std::unexpected(item_error("not a scope"));
  if (::unlink((*folder / std::string(name)).c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return std::unexpected(item_error(errno_text(errno)));
  }
  return {};
}

}  // namespace brindlet_app_host::vault
