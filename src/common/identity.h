#pragma once

// The organisation's web identity. The settings identity and the publisher's
// default publication URL must name the same host, so both live here.
namespace MerloxIdentity {
inline constexpr char OrganisationName[] = "MERLOX";
inline constexpr char OrganisationDomain[] = "merlox.example";
inline constexpr char ApplicationName[] = "MERLOXCloud_qe";
inline constexpr char DefaultPublicationUrl[] = "https://merlox.example/merlox";
} // namespace MerloxIdentity
