/*
 * Wraps OpenSSL EVP keys as P-256 public and private key values that can be imported, generated,
 * exported, and used to sign, verify and derive a shared secret. Imports test size or range first,
 * then go through fromParams or the DER decoder, and end in adopt, which puts the raw EVP_PKEY
 * under a shared handle. Input that is no valid key gives an empty optional, while a failing
 * library call ends in check or fail. Copies of a key object share one EVP_PKEY through that
 * handle.
 */
#include "Tessaly/platform/crypto/P256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tessaly::crypto {

namespace detail {
void PkeyDeleter::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
}  // namespace detail

namespace {

constexpr const char* curveName = "prime256v1";

using detail::check;
using detail::fail;

// Takes over the caller's reference, and treats null as a library failure. A shared_ptr does not
// carry its deleter in its type, so it has to be passed here; otherwise delete would be applied to
// memory that OpenSSL allocated.
detail::PkeyHandle adopt(EVP_PKEY* key) {
    if (key == nullptr) fail();
    return detail::PkeyHandle(key, detail::PkeyDeleter{});
}

// The free function is part of the type, so a unique_ptr built on it needs no stored function
// pointer. Of the two BIGNUM aliases, SecretBn wipes the number before releasing it and is the one
// for scalars; Bn is for public values.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { Free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using SecretBn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Encoder = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

PkeyCtx contextFor(EVP_PKEY* key) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) fail();
    return ctx;
}

// A key whose group name cannot be read counts as not P-256 rather than as a library failure, so
// fromDER can reject it quietly.
bool isP256(EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "EC") != 1) return false;
    char name[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
        return false;
    }
    return std::string_view(name, len) == curveName;
}

Group p256Group() {
    Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group) fail();
    return group;
}

// Builds an EC key from parameters; none when the library rejects them as a key.
EVP_PKEY* fromParams(OSSL_PARAM* params, int selection) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx) fail();
    check(EVP_PKEY_fromdata_init(ctx.get()));
    EVP_PKEY* key = nullptr;
    // Rejection is passed on as null because the callers read it differently: fromX963 reports bad
    // input, while fromRawScalar, which computed the parameters itself, treats it as a failure.
    if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params) != 1) return nullptr;
    return key;
}

// The PrivateKeyInfo structure makes the output PKCS#8 in both cases; outputType only chooses
// between DER and PEM.
SecureBytes encodePrivateKey(EVP_PKEY* key, const char* outputType) {
    Encoder encoder(OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, outputType, "PrivateKeyInfo",
                                                   nullptr));
    // A context can be created without any encoder in it when no provider supports the request, so
    // the count is tested as well.
    if (!encoder || OSSL_ENCODER_CTX_get_num_encoders(encoder.get()) == 0) fail();
    unsigned char* data = nullptr;
    std::size_t len = 0;
    // With data null on entry the encoder allocates the buffer, which this function then has to
    // free.
    check(OSSL_ENCODER_to_data(encoder.get(), &data, &len));
    SecureBytes out(data, data + len);
    // The library's buffer holds the private key too, so it is wiped before it is freed.
    OPENSSL_clear_free(data, len);
    return out;
}

}  // namespace

// ---- public key

std::optional<P256PublicKey> P256PublicKey::fromX963(ByteView point) {
    // Compressed points, at 33 bytes, fail on size. Hybrid encodings also have 65 bytes but begin
    // with 0x06 or 0x07, so the first byte is needed to keep them out.
    if (point.size() != x963Size || point[0] != 0x04) return std::nullopt;
    // The parameter constructor wants a mutable pointer. The parameter refers to this copy, which
    // must therefore live until fromParams returns.
    Bytes copy(point.begin(), point.end());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curveName), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy.data(), copy.size()),
        OSSL_PARAM_construct_end(),
    };
    // Decoding the point checks that it lies on the curve.
    EVP_PKEY* key = fromParams(params, EVP_PKEY_PUBLIC_KEY);
    if (key == nullptr) return std::nullopt;
    return P256PublicKey(adopt(key));
}

std::optional<P256PublicKey> P256PublicKey::fromRaw(ByteView xy) {
    if (xy.size() != rawSize) return std::nullopt;
    // One prefix byte and the 64 given make the 65 that fromX963 expects, so the curve check
    // happens there.
    Bytes point{0x04};
    point.insert(point.end(), xy.begin(), xy.end());
    return fromX963(point);
}

Bytes P256PublicKey::x963Representation() const {
    Bytes out(x963Size);
    std::size_t len = 0;
    check(EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(),
                                          out.size(), &len));
    // Callers cut the result at fixed offsets: rawRepresentation drops byte 0, and
    // generateCompactRepresentable reads Y from byte 33. Another length or point form would give
    // them wrong coordinates.
    if (len != x963Size || out[0] != 0x04) fail();
    return out;
}

Bytes P256PublicKey::rawRepresentation() const {
    Bytes point = x963Representation();
    return Bytes(point.begin() + 1, point.end());
}

bool P256PublicKey::isValidSignature(ByteView derSignature, ByteView message) const {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) fail();
    check(EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr));
    // A wrong signature gives 0 and one that cannot be parsed may give a negative value; both
    // become false. Only the setup above ends in a failure.
    return EVP_DigestVerify(ctx.get(), derSignature.data(), derSignature.size(), message.data(),
                            message.size()) == 1;
}

// ---- private key

P256PrivateKey P256PrivateKey::generate() {
    return P256PrivateKey(adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curveName)));
}

// The points (X, Y) and (X, p - Y) share their X, so keys are drawn until Y is the smaller of the
// two. With a small prime, p = 23, Y = 9 is kept since 9 <= 14, while Y = 14 is drawn again since
// 14 > 9.
P256PrivateKey P256PrivateKey::generateCompactRepresentable() {
    Group group = p256Group();
    Bn p(BN_new());
    Bn y(BN_new());
    Bn negY(BN_new());
    if (!p || !y || !negY) fail();
    check(EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, nullptr));
    // About half of all keys qualify, so a few draws suffice.
    for (;;) {
        P256PrivateKey key = generate();
        Bytes point = key.publicKey().x963Representation();
        // Y fills bytes 33 to 64, after the prefix byte and the 32 bytes of X.
        if (BN_bin2bn(point.data() + 1 + P256PublicKey::coordinateSize, P256PublicKey::coordinateSize,
                      y.get()) == nullptr) {
            fail();
        }
        check(BN_sub(negY.get(), p.get(), y.get()));
        if (BN_cmp(y.get(), negY.get()) <= 0) return key;
    }
}

std::optional<P256PrivateKey> P256PrivateKey::fromDER(ByteView der) {
    // The upper bound also keeps the cast to long below exact.
    if (der.empty() || der.size() > 4096) return std::nullopt;
    const unsigned char* cursor = der.data();
    EVP_PKEY* raw = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size()));
    if (raw == nullptr) return std::nullopt;
    // Ownership is taken before the remaining tests, so that their early returns release the key.
    auto key = adopt(raw);
    // The decoder moves cursor past what it parsed. Two extra bytes after the structure leave it
    // two short of the end, and the input is rejected.
    if (cursor != der.data() + der.size() || !isP256(raw)) return std::nullopt;
    // Rejects a scalar out of range or a stored public key that does not match it.
    PkeyCtx ctx = contextFor(raw);
    if (EVP_PKEY_check(ctx.get()) != 1) return std::nullopt;
    return P256PrivateKey(std::move(key));
}

std::optional<P256PrivateKey> P256PrivateKey::fromRawScalar(ByteView scalar) {
    if (scalar.size() != scalarSize) return std::nullopt;
    Group group = p256Group();
    SecretBn d(BN_secure_new());
    if (!d || BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()) == nullptr) fail();
    // With n as the group order, n - 1 is accepted, while 0 and n are not. No reduction modulo n
    // takes place, so two different inputs never give the same key.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) return std::nullopt;

    Point q(EC_POINT_new(group.get()));
    if (!q) fail();
    // A scalar in this position is multiplied by the group's generator, which gives the public
    // point belonging to d.
    check(EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, nullptr));
    Bytes pub(P256PublicKey::x963Size);
    if (EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(),
                           nullptr) != pub.size()) {
        fail();
    }

    // The parameter carries the scalar in native byte order.
    SecureBytes native(scalarSize);
    // Padding fills all 32 bytes even for a small scalar: on a little-endian machine, 1 becomes 01
    // followed by 31 zero bytes.
    if (BN_bn2nativepad(d.get(), native.data(), static_cast<int>(native.size())) < 0) fail();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curveName), 0),
        OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, native.data(), native.size()),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* key = fromParams(params, EVP_PKEY_KEYPAIR);
    // The scalar is in range and the point was computed from it, so a rejection here is not the
    // caller's input at fault.
    if (key == nullptr) fail();
    return P256PrivateKey(adopt(key));
}

SecureBytes P256PrivateKey::rawScalar() const {
    BIGNUM* raw = nullptr;
    // With raw null the library allocates the number, and SecretBn takes it over so that it is
    // wiped on release.
    check(EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw));
    SecretBn d(raw);
    SecureBytes out(scalarSize);
    // Left padding keeps the length fixed. Without it, a scalar with a leading zero byte, about
    // one in 256, would come out shorter and fromRawScalar would refuse it.
    if (BN_bn2binpad(d.get(), out.data(), static_cast<int>(out.size())) < 0) fail();
    return out;
}

SecureBytes P256PrivateKey::pkcs8DER() const { return encodePrivateKey(key_.get(), "DER"); }

SecureString P256PrivateKey::pkcs8PEM() const {
    SecureBytes pem = encodePrivateKey(key_.get(), "PEM");
    return SecureString(pem.begin(), pem.end());
}

// Rebuilds the key from its encoded point, so the result has an EVP_PKEY of its own without the
// private scalar. Sharing key_ instead would hand the scalar on with it.
P256PublicKey P256PrivateKey::publicKey() const {
    Bytes point(P256PublicKey::x963Size);
    std::size_t len = 0;
    check(EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                          point.size(), &len));
    auto key = P256PublicKey::fromX963(ByteView(point.data(), len));
    if (!key) fail();
    return *key;
}

Bytes P256PrivateKey::signature(ByteView message) const {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) fail();
    check(EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr));
    std::size_t len = 0;
    // A null output buffer asks for the largest possible size, without signing.
    check(EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()));
    Bytes out(len);
    check(EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()));
    // DER integers vary in length, so a signature is often shorter than the bound: a buffer of 72
    // bytes may end up holding 70 or 71.
    out.resize(len);
    return out;
}

SecureBytes P256PrivateKey::sharedSecret(const P256PublicKey& peer) const {
    PkeyCtx ctx = contextFor(key_.get());
    check(EVP_PKEY_derive_init(ctx.get()));
    // Setting the peer also validates its key, so an unsuitable one ends in check before anything
    // is derived.
    check(EVP_PKEY_derive_set_peer(ctx.get(), peer.handle()));
    std::size_t len = 0;
    // As in signature, the first call only asks for the length, and the second fills the buffer.
    check(EVP_PKEY_derive(ctx.get(), nullptr, &len));
    SecureBytes out(len);
    check(EVP_PKEY_derive(ctx.get(), out.data(), &len));
    out.resize(len);
    return out;
}

}  // namespace tessaly::crypto
