// The host's password gate lives in this library.
namespace hostcore {}
