#!/usr/bin/perl
# Writes geoip-country.mmdb, the small GeoIP2-Country database the routing tests read.
# Regenerate with:  perl routing/testdata/make-geoip-fixture.pl routing/testdata/geoip-country.mmdb
# (Debian package libmaxmind-db-writer-perl). The build time is fixed so the output is
# the same on every run.
use strict;
use warnings;

use MaxMind::DB::Writer::Tree;

my $out = shift @ARGV or die "usage: $0 OUTPUT.mmdb\n";

my %types = (
    country            => 'map',
    registered_country => 'map',
    continent          => 'map',
    iso_code           => 'utf8_string',
    code               => 'utf8_string',
    geoname_id         => 'uint32',
    names              => 'map',
    en                 => 'utf8_string',
);

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 6,
    record_size              => 24,
    database_type            => 'GeoIP2-Country',
    languages                => ['en'],
    description              => { en => 'tavo routing test fixture' },
    # The documentation ranges below are reserved; keep them.
    remove_reserved_networks => 0,
    alias_ipv6_to_ipv4       => 1,
    map_key_type_callback    => sub { $types{ $_[0] } // die "no type for key $_[0]\n" },
);
$tree->_set_build_epoch(1700000000);

sub country {
    my ($iso, $name) = @_;
    return {
        continent => { code => 'EU' },
        country   => { geoname_id => 1, iso_code => $iso, names => { en => $name } },
    };
}

# IPv4
$tree->insert_network('192.0.2.0/24',     country('NL', 'Netherlands'));
$tree->insert_network('198.51.100.0/24',  country('JP', 'Japan'));
# A record whose code is written in lower case: readers upper-case it.
$tree->insert_network('203.0.113.0/25',   country('se', 'Sweden'));
# A record without a country (only the registered country and the continent).
$tree->insert_network('203.0.113.128/25', {
    continent          => { code => 'EU' },
    registered_country => { iso_code => 'DE' },
});
# IPv6
$tree->insert_network('2001:db8:1::/48',  country('FR', 'France'));
# A country without an iso_code.
$tree->insert_network('2001:db8:2::/48',  { country => { geoname_id => 2 } });

open my $fh, '>:raw', $out or die "$out: $!\n";
$tree->write_tree($fh);
close $fh or die "$out: $!\n";
