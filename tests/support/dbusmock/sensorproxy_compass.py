'''A stand-in for iio-sensor-proxy's compass in tests, for python-dbusmock (--template PATH).

The compass object is set up before the service answers anyone (HasCompass true, no heading yet,
ClaimCompass and ReleaseCompass), as the real service's is, so a restarted fake is whole when its
name appears. The test sets a heading with the mock interface's UpdateProperties.
'''

import dbus

BUS_NAME = 'net.hadess.SensorProxy'
MAIN_OBJ = '/net/hadess/SensorProxy/Compass'
MAIN_IFACE = 'net.hadess.SensorProxy.Compass'
SYSTEM_BUS = True


def load(mock, _parameters):
    mock.AddProperties(MAIN_IFACE, {'HasCompass': dbus.Boolean(True),
                                    'CompassHeading': dbus.Double(-1.0)})
    mock.AddMethods(MAIN_IFACE, [('ClaimCompass', '', '', ''), ('ReleaseCompass', '', '', '')])
