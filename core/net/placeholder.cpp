// Placeholder until the module has sources.
namespace core::net {}
