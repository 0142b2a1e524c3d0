// The pairing and relay cryptography lives in this library.
namespace proto {}
