"""The private services of development, tests and the local cluster, started from one place.

ports.PortBook hands out every port. members holds MariaDB, Redis, Sentinel and ApiCopy (a copy
of the server binary); galera holds GaleraNode, GaleraAgent and HAProxy. Each member has start,
stop, ready (wait until it answers) and port. local puts MariaDB and Redis together as
scripts/services does; cluster puts every kind together as scripts/cluster does."""
