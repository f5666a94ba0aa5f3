/*
 * Opens an RSA signing key on a PKCS #11 token through a dynamically loaded Cryptoki module, and
 * signs with it from many threads. Module loads and initialises each library path once and hands
 * the same instance to every key that names it. Its shared_mutex lets signatures run together
 * while a restart runs alone, and a generation number tells a signer whether a restart came in
 * between. Pkcs11Key keeps a pool of logged-in sessions bounded by the configured count; after
 * errors that mean the session or handle is gone it looks the token and key up again, and as a
 * last resort restarts the module.
 */
#include "server/pkcs11_key.h"

#include <dlfcn.h>
#include <openssl/sha.h>
#include <p11-kit-1/p11-kit/pkcs11.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/bytes.h"

namespace tolvex::server {
namespace {

// A loaded Cryptoki module, shared by every key that names the same path
// and initialised once. Calls into it hold the shared side of mu; starting
// it anew (C_Finalize, C_Initialize) holds the exclusive side, so that no
// call is in flight meanwhile.
class Module {
 public:
  // The registry holds weak pointers, so a module is unloaded once its last key is gone, and a
  // later Get loads it again. registry[path] inserts an empty entry on first sight, whose lock()
  // gives null.
  static StatusOr<std::shared_ptr<Module>> Get(const std::string& path) {
    static std::mutex registry_mu;
    static std::map<std::string, std::weak_ptr<Module>> registry;
    std::lock_guard<std::mutex> lock(registry_mu);
    if (auto m = registry[path].lock()) return m;
    // RTLD_NOW resolves every symbol at load, so a broken library fails here; RTLD_LOCAL keeps its
    // symbols from serving other libraries.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      return Error("PKCS #11 module " + path + ": " +
                   (why != nullptr ? why : "cannot be loaded"));
    }
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(
        dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR fl = nullptr;
    if (get_list == nullptr || get_list(&fl) != CKR_OK || fl == nullptr) {
      dlclose(handle);
      return Error("PKCS #11 module " + path + ": no C_GetFunctionList");
    }
    auto m = std::shared_ptr<Module>(new Module(path, handle, fl));
    CK_RV rv = m->Initialize();
    // When C_Initialize fails, m is dropped on return, so the destructor finalises and closes the
    // library and nothing is registered.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      return Error("PKCS #11 module " + path +
                   ": C_Initialize: " + CkrName(rv));
    }
    registry[path] = m;
    return m;
  }

  // Runs when the last key that shares the module lets go of it.
  ~Module() {
    fl_->C_Finalize(nullptr);
    dlclose(handle_);
  }

  CK_FUNCTION_LIST_PTR fl() const { return fl_; }
  std::shared_mutex& mu() { return mu_; }
  const std::string& path() const { return path_; }
  uint64_t generation() {
    std::shared_lock<std::shared_mutex> lock(mu_);
    return generation_;
  }
  // The generation while the caller holds mu.
  uint64_t generation_unlocked() const { return generation_; }

  // Starts the module anew unless someone did since seen_generation.
  void Restart(uint64_t seen_generation) {
    // Several signers may meet the same failure. Only the first that still sees the generation it
    // read restarts; the rest find the generation moved and return, so one failure does not
    // finalise the module twice. The exclusive lock waits until every signature in flight has
    // ended.
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (generation_ != seen_generation) return;
    fl_->C_Finalize(nullptr);
    Initialize();
    ++generation_;
  }

 private:
  Module(std::string path, void* handle, CK_FUNCTION_LIST_PTR fl)
      : path_(std::move(path)), handle_(handle), fl_(fl) {}

  CK_RV Initialize() {
    CK_C_INITIALIZE_ARGS args{};
    // CKF_OS_LOCKING_OK lets the library use the system's own locks, as it is called from many
    // threads at once.
    args.flags = CKF_OS_LOCKING_OK;
    return fl_->C_Initialize(&args);
  }

  std::string path_;
  void* handle_;
  CK_FUNCTION_LIST_PTR fl_;
  std::shared_mutex mu_;
  uint64_t generation_ = 0;
};

// Return values after which the session, the login or the key handle is
// gone, and looking everything up again may help.
bool IsLost(CK_RV rv) {
  switch (rv) {
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_COUNT:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_KEY_HANDLE_INVALID:
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_DEVICE_REMOVED:
    case CKR_DEVICE_ERROR:
    case CKR_SLOT_ID_INVALID:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
    case CKR_GENERAL_ERROR:
      return true;
    default:
      return false;
  }
}

// Token labels in CK_TOKEN_INFO are 32 bytes padded with spaces and not NUL-terminated, so the
// configured label is cut or padded to 32 for memcmp.
std::string Padded(const std::string& label) {
  std::string s = label.substr(0, 32);
  s.resize(32, ' ');
  return s;
}

class Pkcs11Key : public isoverify::SigningKey {
 public:
  Pkcs11Key(Pkcs11KeySettings settings, std::shared_ptr<Module> module)
      : settings_(std::move(settings)), module_(std::move(module)) {}

  // Only idle sessions are closed; the shared lock keeps a restart from finalising the module
  // meanwhile.
  ~Pkcs11Key() override {
    std::shared_lock<std::shared_mutex> lock(module_->mu());
    for (CK_SESSION_HANDLE s : idle_) module_->fl()->C_CloseSession(s);
  }

  // Finds the token and the key once, so that a wrong configuration fails
  // at load.
  Status Connect() {
    std::shared_lock<std::shared_mutex> lock(module_->mu());
    std::lock_guard<std::mutex> pool(mu_);
    return Locate();
  }

  StatusOr<Bytes> Sign(ByteView signed_octets) override {
    Bytes input;
    CK_MECHANISM mech{};
    // CKM_RSA_PKCS signs its input as given, so the SHA-256 digest is computed here and wrapped in
    // a DigestInfo; CKM_SHA256_RSA_PKCS has the token hash the octets itself.
    if (settings_.mechanism == Pkcs11Mechanism::kRsaPkcs) {
      Bytes h(SHA256_DIGEST_LENGTH);
      SHA256(signed_octets.data(), signed_octets.size(), h.data());
      input = isoverify::Sha256DigestInfo(h);
      mech.mechanism = CKM_RSA_PKCS;
    } else {
      input.assign(signed_octets.begin(), signed_octets.end());
      mech.mechanism = CKM_SHA256_RSA_PKCS;
    }
    CK_RV rv = CKR_OK;
    // Up to three attempts. A non-lost error ends the loop at once. A lost one relocates and
    // retries, and only a failed relocation restarts the module. An attempt whose generation
    // changed before the lock was taken is skipped and still counts.
    for (int attempt = 0; attempt < 3; ++attempt) {
      uint64_t generation = module_->generation();
      {
        std::shared_lock<std::shared_mutex> lock(module_->mu());
        if (generation != module_->generation_unlocked()) continue;
        Bytes sig;
        rv = SignOnce(&mech, input, &sig);
        if (rv == CKR_OK) return sig;
        if (!IsLost(rv)) break;
        Status st = Relocate();
        if (st.ok()) continue;
      }
      // The token cannot be found through this initialisation of the
      // module: start it anew (a token created or re-initialised by
      // another process shows only then with some modules).
      module_->Restart(generation);
    }
    return Error(Name() + ": C_Sign: " + CkrName(rv));
  }

  bool is_sm2() const override { return false; }
  std::string Describe() const override {
    return "RSA key " + KeyName() + " on PKCS #11 token \"" +
           settings_.token_label + "\" through " + settings_.module;
  }

 private:
  std::string KeyName() const {
    std::string s;
    if (!settings_.key_label.empty())
      s = "label \"" + settings_.key_label + "\"";
    if (!settings_.key_id.empty()) {
      if (!s.empty()) s += " ";
      s += "id " + HexLower(settings_.key_id);
    }
    return s;
  }
  std::string Name() const {
    return "PKCS #11 token \"" + settings_.token_label + "\" key " + KeyName();
  }

  // One signature with a pooled session. Holds the module's shared lock.
  CK_RV SignOnce(CK_MECHANISM* mech, Bytes& input, Bytes* out) {
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
    uint64_t epoch = 0;
    CK_RV rv = Acquire(&session, &key, &epoch);
    if (rv != CKR_OK) return rv;
    CK_FUNCTION_LIST_PTR f = module_->fl();
    rv = f->C_SignInit(session, mech, key);
    CK_ULONG len = 0;
    if (rv == CKR_OK) {
      rv = f->C_Sign(session, input.data(), input.size(), nullptr, &len);
    }
    if (rv == CKR_OK) {
      out->resize(len);
      rv = f->C_Sign(session, input.data(), input.size(), out->data(), &len);
      out->resize(len);
    }
    Release(session, epoch, rv == CKR_OK || !IsLost(rv));
    return rv;
  }

  CK_RV Acquire(CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key,
                uint64_t* epoch) {
    // Waits while no session is idle and the pool has reached its limit.
    std::unique_lock<std::mutex> lock(mu_);
    while (idle_.empty() && open_ >= settings_.sessions) free_cv_.wait(lock);
    // After a failed Relocate the key is unlocated, and the next signer tries Locate again; if
    // that fails too, its return value is what the signer reports.
    if (!located_) {
      Status st = Locate();
      if (!st.ok()) return last_rv_;
    }
    *key = key_;
    *epoch = epoch_;
    // Idle sessions are reused last in, first out; a new one counts toward open_ only once it
    // opens and logs in.
    if (!idle_.empty()) {
      *session = idle_.back();
      idle_.pop_back();
      return CKR_OK;
    }
    CK_RV rv = OpenSession(session);
    if (rv == CKR_OK) ++open_;
    return rv;
  }

  void Release(CK_SESSION_HANDLE session, uint64_t epoch, bool keep) {
    std::lock_guard<std::mutex> lock(mu_);
    // A session taken before a Relocate carries an old epoch. It is closed, and open_ is left
    // alone, since Relocate has already reset the count it belonged to.
    if (keep && epoch == epoch_) {
      idle_.push_back(session);
    } else {
      module_->fl()->C_CloseSession(session);
      if (epoch == epoch_) --open_;
    }
    // One session or slot came free, so one waiter is woken.
    free_cv_.notify_one();
  }

  // Forgets every session and handle and looks the token and key up again.
  Status Relocate() {
    // Sessions still lent out are not closed here: they come back with the old epoch and Release
    // closes them. Resetting open_ lets waiters open fresh sessions; a successful Locate sets it
    // to 1 for the session it keeps.
    std::lock_guard<std::mutex> lock(mu_);
    for (CK_SESSION_HANDLE s : idle_) module_->fl()->C_CloseSession(s);
    idle_.clear();
    open_ = 0;
    ++epoch_;
    located_ = false;
    free_cv_.notify_all();
    return Locate();
  }

  CK_RV OpenSession(CK_SESSION_HANDLE* session) {
    CK_FUNCTION_LIST_PTR f = module_->fl();
    CK_RV rv =
        f->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, session);
    if (rv != CKR_OK) return rv;
    // The login belongs to the application and the token: the first
    // session logs in, later ones find it done.
    rv = f->C_Login(*session, CKU_USER,
                    reinterpret_cast<CK_UTF8CHAR_PTR>(settings_.pin.data()),
                    settings_.pin.size());
    // Any other login failure closes the session, so no session without a login enters the pool.
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
      f->C_CloseSession(*session);
      return rv;
    }
    return CKR_OK;
  }

  // Finds slot, logs in and finds the key; holds mu_. Sets last_rv_.
  Status Locate() {
    CK_FUNCTION_LIST_PTR f = module_->fl();
    CK_ULONG count = 0;
    // The first call asks only for the count and the second fills the list; the count can change
    // in between, so the vector is resized to the second answer. CK_TRUE lists only slots holding
    // a token.
    last_rv_ = f->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count);
    if (last_rv_ == CKR_OK && count > 0) {
      last_rv_ = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
      slots.resize(count);
    }
    if (last_rv_ != CKR_OK) {
      return Error(Name() + ": C_GetSlotList: " + CkrName(last_rv_));
    }
    const std::string want = Padded(settings_.token_label);
    bool found = false;
    for (CK_SLOT_ID s : slots) {
      CK_TOKEN_INFO info{};
      if (f->C_GetTokenInfo(s, &info) != CKR_OK) continue;
      // The first slot whose label matches is used.
      if (std::memcmp(info.label, want.data(), 32) == 0) {
        slot_ = s;
        found = true;
        break;
      }
    }
    if (!found) {
      last_rv_ = CKR_TOKEN_NOT_PRESENT;
      return Error(Name() + ": no token with this label through " +
                   settings_.module);
    }
    CK_SESSION_HANDLE session = 0;
    last_rv_ = OpenSession(&session);
    if (last_rv_ != CKR_OK) {
      return Error(Name() + ": " +
                   (last_rv_ == CKR_PIN_INCORRECT
                        ? "the PIN is wrong"
                        : "cannot log in: " + CkrName(last_rv_)));
    }
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &cls, sizeof cls}};
    std::string label = settings_.key_label;
    if (!label.empty()) {
      tmpl.push_back({CKA_LABEL, label.data(), label.size()});
    }
    Bytes id = settings_.key_id;
    if (!id.empty()) tmpl.push_back({CKA_ID, id.data(), id.size()});
    // Room for two handles tells a unique match apart from an ambiguous one. Without a key label
    // or id the template matches any private key, and exactly one must still exist.
    CK_OBJECT_HANDLE handles[2];
    CK_ULONG n = 0;
    last_rv_ = f->C_FindObjectsInit(session, tmpl.data(), tmpl.size());
    if (last_rv_ == CKR_OK)
      last_rv_ = f->C_FindObjects(session, handles, 2, &n);
    f->C_FindObjectsFinal(session);
    if (last_rv_ != CKR_OK || n != 1) {
      f->C_CloseSession(session);
      // A search that worked but found the wrong count still needs a failing code; this one counts
      // as lost, so Sign relocates and tries again.
      if (last_rv_ == CKR_OK) last_rv_ = CKR_KEY_HANDLE_INVALID;
      return Error(Name() + (n == 0 ? ": no such private key on the token"
                             : n > 1
                                 ? ": more than one private key "
                                   "matches; give key_id"
                                 : ": C_FindObjects: " + CkrName(last_rv_)));
    }
    key_ = handles[0];
    // The session used for the search stays open as the pool's first idle session.
    idle_.push_back(session);
    open_ = 1;
    located_ = true;
    return OkStatus();
  }

  Pkcs11KeySettings settings_;
  std::shared_ptr<Module> module_;
  std::mutex mu_;
  std::condition_variable free_cv_;
  std::vector<CK_SESSION_HANDLE> idle_;
  int open_ = 0;
  uint64_t epoch_ = 0;
  bool located_ = false;
  CK_SLOT_ID slot_ = 0;
  CK_OBJECT_HANDLE key_ = 0;
  CK_RV last_rv_ = CKR_OK;
};

}  // namespace

StatusOr<std::unique_ptr<isoverify::SigningKey>> OpenPkcs11Key(
    const Pkcs11KeySettings& settings) {
  StatusOr<std::shared_ptr<Module>> module = Module::Get(settings.module);
  if (!module.ok()) return module.status();
  auto key = std::make_unique<Pkcs11Key>(settings, *module);
  // Connecting now makes a wrong module, token, PIN or key fail when the key is opened rather than
  // at its first signature.
  Status st = key->Connect();
  if (!st.ok()) return st;
  return std::unique_ptr<isoverify::SigningKey>(std::move(key));
}

std::string CkrName(unsigned long rv) {
  switch (rv) {
// Each listed constant becomes a case that returns its own name; any other value prints in hex,
// e.g. 0x1234 as "CKR 0x00001234".
#define TOLVEX_CKR(name) \
  case name:             \
    return #name;
    TOLVEX_CKR(CKR_OK)
    TOLVEX_CKR(CKR_GENERAL_ERROR)
    TOLVEX_CKR(CKR_ARGUMENTS_BAD)
    TOLVEX_CKR(CKR_DEVICE_ERROR)
    TOLVEX_CKR(CKR_DEVICE_REMOVED)
    TOLVEX_CKR(CKR_KEY_HANDLE_INVALID)
    TOLVEX_CKR(CKR_KEY_TYPE_INCONSISTENT)
    TOLVEX_CKR(CKR_KEY_FUNCTION_NOT_PERMITTED)
    TOLVEX_CKR(CKR_MECHANISM_INVALID)
    TOLVEX_CKR(CKR_OBJECT_HANDLE_INVALID)
    TOLVEX_CKR(CKR_OPERATION_ACTIVE)
    TOLVEX_CKR(CKR_PIN_INCORRECT)
    TOLVEX_CKR(CKR_PIN_LOCKED)
    TOLVEX_CKR(CKR_SESSION_CLOSED)
    TOLVEX_CKR(CKR_SESSION_COUNT)
    TOLVEX_CKR(CKR_SESSION_HANDLE_INVALID)
    TOLVEX_CKR(CKR_SLOT_ID_INVALID)
    TOLVEX_CKR(CKR_TOKEN_NOT_PRESENT)
    TOLVEX_CKR(CKR_TOKEN_NOT_RECOGNIZED)
    TOLVEX_CKR(CKR_USER_NOT_LOGGED_IN)
    TOLVEX_CKR(CKR_CRYPTOKI_NOT_INITIALIZED)
#undef TOLVEX_CKR
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "CKR 0x%08lx", rv);
      return buf;
    }
  }
}

}  // namespace tolvex::server
