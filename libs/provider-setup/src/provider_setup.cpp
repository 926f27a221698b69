// The provider-setup library: its parts live in the files beside this one.
namespace provider_setup {}
