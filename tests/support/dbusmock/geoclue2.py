'''A stand-in for GeoClue 2 in tests, for python-dbusmock (--template PATH).

The manager hands out clients (GetClient); a client needs a DesktopId to start; a started client
is sent LocationUpdated for each location the test sets. The test steers it through
org.portico.GeoClue2Control on the manager: SetLocation(latitude, longitude, accuracy),
SetDenied(denied) (Start then fails with AccessDenied), SetStartDelay(milliseconds) (Start
answers that late; the service keeps serving meanwhile), HoldStarts() / ReleaseStarts()
(Start answers only once released; HeldStarts() counts those waiting), and HoldClients()
(GetClient never answers, as GeoClue waiting for an agent that never comes; HeldClients() counts
those waiting).
'''

import dbus
from dbusmock import mockobject
from gi.repository import GLib

BUS_NAME = 'org.freedesktop.GeoClue2'
MAIN_OBJ = '/org/freedesktop/GeoClue2/Manager'
MAIN_IFACE = 'org.freedesktop.GeoClue2.Manager'
SYSTEM_BUS = True

CLIENT_IFACE = 'org.freedesktop.GeoClue2.Client'
LOCATION_IFACE = 'org.freedesktop.GeoClue2.Location'
CONTROL_IFACE = 'org.portico.GeoClue2Control'
ACCESS_DENIED = 'org.freedesktop.DBus.Error.AccessDenied'


def load(mock, parameters):
    mock.geo_clients = 0
    mock.geo_locations = 0
    mock.geo_location = None
    mock.geo_denied = False
    mock.geo_delay = 0
    mock.geo_active = set()
    mock.geo_holding = False
    mock.geo_held = []
    mock.geo_holding_clients = False
    mock.geo_held_clients = []
    mock.AddProperties(MAIN_IFACE, {'InUse': False, 'AvailableAccuracyLevel': dbus.UInt32(8)})


def manager():
    return mockobject.objects[MAIN_OBJ]


def send_location(client_path):
    main = manager()
    client = mockobject.objects[client_path]
    old = client.props[CLIENT_IFACE]['Location']
    client.props[CLIENT_IFACE]['Location'] = main.geo_location
    client.EmitSignal(CLIENT_IFACE, 'LocationUpdated', 'oo', [old, main.geo_location])


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='o',
                     async_callbacks=('ok', 'err'))
def GetClient(self, ok, err):
    main = manager()
    if main.geo_holding_clients:
        main.geo_held_clients.append(ok)
        return
    main.geo_clients += 1
    path = f'/org/freedesktop/GeoClue2/Client/{main.geo_clients}'
    main.AddObject(path, CLIENT_IFACE, {
        'Location': dbus.ObjectPath('/'),
        'DesktopId': dbus.String(''),
        'RequestedAccuracyLevel': dbus.UInt32(0),
        'DistanceThreshold': dbus.UInt32(0),
        'TimeThreshold': dbus.UInt32(0),
        'Active': dbus.Boolean(False),
    }, [])
    ok(dbus.ObjectPath(path))


@dbus.service.method(CLIENT_IFACE, in_signature='', out_signature='',
                     async_callbacks=('ok', 'err'))
def Start(self, ok, err):
    main = manager()
    path = self.path

    def answer():
        if main.geo_denied or not self.props[CLIENT_IFACE]['DesktopId']:
            err(dbus.exceptions.DBusException('the agent refused', name=ACCESS_DENIED))
            return False
        self.props[CLIENT_IFACE]['Active'] = dbus.Boolean(True)
        main.geo_active.add(path)
        ok()
        if main.geo_location is not None:
            send_location(path)
        return False

    if main.geo_holding:
        main.geo_held.append(answer)
    elif main.geo_delay:
        GLib.timeout_add(main.geo_delay, answer)
    else:
        answer()


@dbus.service.method(CLIENT_IFACE, in_signature='', out_signature='')
def Stop(self):
    manager().geo_active.discard(self.path)
    self.props[CLIENT_IFACE]['Active'] = dbus.Boolean(False)


@dbus.service.method(CONTROL_IFACE, in_signature='ddd', out_signature='')
def SetLocation(self, latitude, longitude, accuracy):
    main = manager()
    main.geo_locations += 1
    path = f'/org/freedesktop/GeoClue2/Location/{main.geo_locations}'
    main.AddObject(path, LOCATION_IFACE, {
        'Latitude': dbus.Double(latitude),
        'Longitude': dbus.Double(longitude),
        'Accuracy': dbus.Double(accuracy),
        'Altitude': dbus.Double(-1.7976931348623157e308),
        'Speed': dbus.Double(-1),
        'Heading': dbus.Double(-1),
        'Description': dbus.String(''),
        'Timestamp': dbus.Struct((dbus.UInt64(1767225600), dbus.UInt64(500000)), signature='tt'),
    }, [])
    main.geo_location = dbus.ObjectPath(path)
    for client in sorted(main.geo_active):
        send_location(client)


@dbus.service.method(CONTROL_IFACE, in_signature='b', out_signature='')
def SetDenied(self, denied):
    manager().geo_denied = bool(denied)


@dbus.service.method(CONTROL_IFACE, in_signature='u', out_signature='')
def SetStartDelay(self, milliseconds):
    manager().geo_delay = int(milliseconds)


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='')
def HoldStarts(self):
    manager().geo_holding = True


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='u')
def HeldStarts(self):
    return dbus.UInt32(len(manager().geo_held))


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='')
def ReleaseStarts(self):
    main = manager()
    main.geo_holding = False
    held, main.geo_held = main.geo_held, []
    for answer in held:
        answer()


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='')
def HoldClients(self):
    manager().geo_holding_clients = True


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='u')
def HeldClients(self):
    return dbus.UInt32(len(manager().geo_held_clients))
