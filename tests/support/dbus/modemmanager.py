'''A ModemManager for tests: a python-dbusmock template.

Load it with `python3 -m dbusmock --session --template tests/support/dbus/modemmanager.py`. It
serves org.freedesktop.ModemManager1 with the object manager at /org/freedesktop/ModemManager1,
which lists the modems only, as the real service does. A test adds and removes modems through the
mock interface (org.freedesktop.DBus.Mock):

  AddModem(a{sv} sim, b messaging) -> o   a modem with a SIM of these properties (OperatorName,
                                           OperatorIdentifier, Imsi, ...; none: no SIM) and,
                                           when asked, the Messaging interface
  RemoveModem(o modem)                    the modem is pulled out
  SetModemState(o modem, i state)         the modem's State changes (3 disabled, 6 enabled,
                                           8 registered, ...), with PropertiesChanged
  SetSendResult(s error)                  "" sends succeed; otherwise Sms.Send fails with the
                                           D-Bus error of that name
  SentMessages() -> a(ss)                 the (number, text) of every message sent, in order

Text messages are created by Messaging.Create({"number", "text"}) as SMS objects and sent by
their Sms.Send(), which records them. A modem below the enabled state refuses to create them,
as the real service does, though it exports Messaging.
'''

import dbus

import dbusmock
from dbusmock import mockobject

BUS_NAME = 'org.freedesktop.ModemManager1'
MAIN_OBJ = '/org/freedesktop/ModemManager1'
MAIN_IFACE = 'org.freedesktop.ModemManager1'
SYSTEM_BUS = True

OBJECT_MANAGER = 'org.freedesktop.DBus.ObjectManager'
MODEM = 'org.freedesktop.ModemManager1.Modem'
MESSAGING = 'org.freedesktop.ModemManager1.Modem.Messaging'
SIM = 'org.freedesktop.ModemManager1.Sim'
SMS = 'org.freedesktop.ModemManager1.Sms'

SMS_STATE_STORED = 2
SMS_STATE_SENT = 5
MODEM_STATE_ENABLED = 6
MODEM_STATE_REGISTERED = 8
WRONG_STATE = 'org.freedesktop.ModemManager1.Error.Core.WrongState'


def load(mock, _parameters):
    mock.modems = []
    mock.counter = 0
    mock.send_error = ''
    mock.sent = []
    mock.AddMethod(OBJECT_MANAGER, 'GetManagedObjects', '', 'a{oa{sa{sv}}}',
                   lambda self: {dbus.ObjectPath(p): mockobject.objects[p].props
                                 for p in self.modems})
    mock.AddMethods(MAIN_IFACE, [('ScanDevices', '', '', ''), ('SetLogging', 's', '', '')])


def _next_index(mock):
    mock.counter += 1
    return mock.counter - 1


@dbus.service.method(dbusmock.MOCK_IFACE, in_signature='a{sv}b', out_signature='o')
def AddModem(self, sim, messaging):
    index = _next_index(self)
    path = f'{MAIN_OBJ}/Modem/{index}'
    sim_path = '/'
    if sim:
        sim_path = f'{MAIN_OBJ}/SIM/{index}'
        props = {'Active': dbus.Boolean(True), 'SimIdentifier': dbus.String(''),
                 'Imsi': dbus.String(''), 'OperatorIdentifier': dbus.String(''),
                 'OperatorName': dbus.String('')}
        props.update(sim)
        self.AddObject(sim_path, SIM, props, [])
    self.AddObject(path, MODEM, {
        'Sim': dbus.ObjectPath(sim_path),
        'Manufacturer': dbus.String('Portico'),
        'Model': dbus.String('Test modem'),
        'State': dbus.Int32(MODEM_STATE_REGISTERED),
    }, [])
    modem = mockobject.objects[path]
    if messaging:
        manager = self

        def create(obj, properties):
            if obj.props[MODEM]['State'] < MODEM_STATE_ENABLED:
                raise dbus.exceptions.DBusException('device not yet enabled', name=WRONG_STATE)
            number = str(properties.get('number', ''))
            text = str(properties.get('text', ''))
            if not number:
                raise dbus.exceptions.DBusException(
                    'No number given', name='org.freedesktop.ModemManager1.Error.Core.InvalidArgs')
            sms_path = f'{MAIN_OBJ}/SMS/{_next_index(manager)}'

            def send(sms):
                if manager.send_error:
                    sms.UpdateProperties(SMS, {'State': dbus.UInt32(SMS_STATE_STORED)})
                    raise dbus.exceptions.DBusException('Sending failed',
                                                        name=manager.send_error)
                manager.sent.append((number, text))
                sms.UpdateProperties(SMS, {'State': dbus.UInt32(SMS_STATE_SENT)})

            manager.AddObject(sms_path, SMS, {
                'Number': dbus.String(number), 'Text': dbus.String(text),
                'State': dbus.UInt32(SMS_STATE_STORED),
            }, [('Send', '', '', send), ('Store', 'u', '', '')])
            messages = list(obj.props[MESSAGING]['Messages']) + [dbus.ObjectPath(sms_path)]
            obj.props[MESSAGING]['Messages'] = dbus.Array(messages, signature='o')
            return dbus.ObjectPath(sms_path)

        modem.AddProperties(MESSAGING, {
            'Messages': dbus.Array([], signature='o'),
            'SupportedStorages': dbus.Array([], signature='u'),
            'DefaultStorage': dbus.UInt32(0),
        })
        modem.AddMethods(MESSAGING, [
            ('Create', 'a{sv}', 'o', create),
            ('List', '', 'ao', lambda obj: obj.props[MESSAGING]['Messages']),
            ('Delete', 'o', '', ''),
        ])
    self.modems.append(path)
    self.EmitSignal(OBJECT_MANAGER, 'InterfacesAdded', 'oa{sa{sv}}',
                    [dbus.ObjectPath(path), modem.props])
    return dbus.ObjectPath(path)


@dbus.service.method(dbusmock.MOCK_IFACE, in_signature='o', out_signature='')
def RemoveModem(self, path):
    modem = mockobject.objects[path]
    interfaces = list(modem.props.keys())
    sim_path = str(modem.props[MODEM]['Sim'])
    self.modems.remove(path)
    self.RemoveObject(path)
    if sim_path != '/':
        self.RemoveObject(sim_path)
    self.EmitSignal(OBJECT_MANAGER, 'InterfacesRemoved', 'oas', [dbus.ObjectPath(path), interfaces])


@dbus.service.method(dbusmock.MOCK_IFACE, in_signature='oi', out_signature='')
def SetModemState(self, path, state):
    mockobject.objects[path].UpdateProperties(MODEM, {'State': dbus.Int32(state)})


@dbus.service.method(dbusmock.MOCK_IFACE, in_signature='s', out_signature='')
def SetSendResult(self, error):
    self.send_error = str(error)


@dbus.service.method(dbusmock.MOCK_IFACE, in_signature='', out_signature='a(ss)')
def SentMessages(self):
    return dbus.Array([dbus.Struct(m, signature='ss') for m in self.sent], signature='(ss)')
